// The parser of the summary model's answers, and the prompt frame around a
// transcript.

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "meeting/summarizer.h"

namespace mirl::summarizer {
namespace {

// One answer to split. name labels the test and its failures, answer is the raw model text, and
// expected holds the summary in first and the action items in second.
struct ParseCase {
  const char* name;
  std::string answer;
  std::optional<Summary> expected;  // nullopt: "Model produced empty output"
};
// Lets the test framework print only the case name for a failing parameter, instead of a byte dump
// of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }


class SummaryParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SummaryParseTest, SplitsTheAnswer) {
  const ParseCase& c = GetParam();
  const Expected<Summary> parsed = parse_summary_output(c.answer);
  if (c.expected) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->first, c.expected->first);
    EXPECT_EQ(parsed->second, c.expected->second);
  } else {
    // The streamed message is evaluated only when the assertion fails, that is when a value
    // exists, so reading first and second there is valid and shows what was parsed instead.
    ASSERT_FALSE(parsed.has_value()) << parsed->first << " | " << parsed->second;
    EXPECT_EQ(parsed.error(), "Model produced empty output");
  }
}

// The cases pin these rules. Markers match in any case, and text before the action marker on its
// line is dropped. Action items are deduplicated under full Unicode case folding, keeping the
// first. A run of joined bullet marks is stripped and one "- " put back, though a mark after a
// space stays (- * Four). Lines ending in a colon and blank lines are dropped. Without a summary
// marker, the preamble becomes the summary. Empty results in both parts are an error. The last
// argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Answers, SummaryParseTest,
    ::testing::Values(
        ParseCase{"Typical", "SUMMARY:\nThe team agreed on the plan.\nLaunch is Friday.\n\nACTION ITEMS:\n- Ship it",
                  Summary{"The team agreed on the plan.\nLaunch is Friday.", "- Ship it"}},
        ParseCase{"DuplicatesDifferingInCaseKeepTheFirst", "SUMMARY:\nS\nACTION ITEMS:\n- A\n- a\n* B",
                  Summary{"S", "- A\n- B"}},
        // Full case mapping: U+0130 lowers to "i" + U+0307, and non-ASCII letters
        // lower too.
        ParseCase{"DuplicatesUnderFullUnicodeLowerCase",
                  "SUMMARY:\nS\nACTION ITEMS:\n- \u0130stanbul\n- i\u0307stanbul\n- \u00c4rger\n- \u00e4rger",
                  Summary{"S", "- \u0130stanbul\n- \u00c4rger"}},
        ParseCase{"BulletsOfAnyMixAreStripped",
                  "SUMMARY:\nS\nACTION ITEMS:\n\u2022 One\n-- Two\n-*\u2022 Three\n- * Four\n1. Five",
                  Summary{"S", "- One\n- Two\n- Three\n- * Four\n- 1. Five"}},
        ParseCase{"LinesEndingWithAColonAreDropped",
                  "SUMMARY:\nKey points:\n- a summary line keeps its hyphen\nACTION ITEMS:\nOwners:\n- X\n- Later:",
                  Summary{"- a summary line keeps its hyphen", "- X"}},
        ParseCase{"LowerCaseMarkers", "summary:\nS\naction items:\n- X", Summary{"S", "- X"}},
        ParseCase{"MixedCaseMarkers", "Summary: S\nAction Items:\n- X", Summary{"S", "- X"}},
        ParseCase{"NoActionMarker", "SUMMARY:\nLine one\n\n  Line two  ", Summary{"Line one\nLine two", ""}},
        ParseCase{"NoSummaryMarker", "Preamble\nACTION ITEMS:\n- X", Summary{"Preamble", "- X"}},
        ParseCase{"TextBeforeTheActionMarkerIsInNeither", "SUMMARY:\nS\nHere are the ACTION ITEMS: - X\n- Y",
                  Summary{"S", "- X\n- Y"}},
        ParseCase{"ActionMarkerOnlyCountsAfterTheSummaryMarker", "ACTION ITEMS:\n- X\nSUMMARY:\nS",
                  Summary{"S", ""}},
        ParseCase{"CarriageReturnsAndUnicodeSpacesAreTrimmed",
                  "SUMMARY:\r\n\u00a0 S \r\nACTION ITEMS:\r\n - X \u3000\r\n", Summary{"S", "- X"}},
        ParseCase{"OnlyActionItems", "SUMMARY:\n\nACTION ITEMS:\n- X", Summary{"", "- X"}},
        ParseCase{"Empty", "", std::nullopt},
        ParseCase{"OnlyMarkers", "SUMMARY:\n\nACTION ITEMS:\n", std::nullopt},
        ParseCase{"OnlyHeadingsAndBullets", "SUMMARY:\nNotes:\nACTION ITEMS:\n- \n* Owners:\n\u2022", std::nullopt}),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return std::string(param.param.name); });

// Pins both instruction lengths in bytes, so any edit to an instruction shows up here. It also
// pins the exact frame: the instruction and the transcript, under a "Transcript:" label, in a user
// turn that ends with an open assistant header for the model to continue.
TEST(SummaryPrompt, FramesTheInstructionAndTheText) {
  EXPECT_EQ(NOTES_INSTRUCTION.size(), 126u);
  EXPECT_EQ(SUMMARY_INSTRUCTION.size(), 171u);
  EXPECT_EQ(chat_prompt("Do this.", "a\nb"),
            "<|start_header_id|>user<|end_header_id|>\n\nDo this.\n\nTranscript:\na\nb"
            "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n");
}

}  // namespace
}  // namespace mirl::summarizer
