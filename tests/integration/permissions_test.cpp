/*
 * Exercises the platform's permission commands against real processes and sound servers: opening
 * the settings program for a named permission, reporting the permission map, and probing the
 * microphone. The settings tests change PATH so the program lookup finds either nothing or shell
 * scripts that record their arguments and PID and then wait for a go file. The check and
 * microphone tests run inside a Rig of X and sound-server processes, or against FakeAudioHost.
 * They time each call to show that it neither blocks on a dead server nor returns before holding
 * the device.
 */
#include "platform/permissions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/audio_input.h"
#include "support/fake_audio.h"
#include "support/rig.h"
#include "support/test_support.h"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "ok", or the error text.
std::string outcome(const Expected<void>& result) { return result ? "ok" : result.error(); }
// Passes the raw text to the command and reduces its result to "ok" or the error text, so each
// case compares a single string.
std::string open_settings(std::string_view text) { return outcome(platform::open_permission_settings(text)); }

// Matching is exact: a different case, a leading or trailing space, an empty name and a hyphen in
// place of the underscore are all refused, with the name echoed back verbatim.
TEST(OpenPermissionSettings, NamesOutsideTheTableAreRefusedExactly) {
  for (const char* name : {"Microphone", "", " microphone", "accessibility ", "screen-recording"}) {
    EXPECT_EQ(open_settings(name), std::string("Unknown permission: ") + name);
  }
}

// With PATH set to an empty folder no settings program can be found, and the error is the system's
// text for a missing file rather than a message of the command's own.
TEST(OpenPermissionSettings, MissingProgramGivesTheSystemError) {
  const test::TempDir empty;
  const test::ScopedEnv path("PATH", empty.path().string());
  for (const char* name : {"microphone", "screen_recording", "accessibility"}) {
    EXPECT_EQ(open_settings(name), "No such file or directory") << name;
  }
}

// Fake settings programs record how they were started, then wait for the test
// to let them finish, so the test sees that the call did not wait for them.
TEST(OpenPermissionSettings, StartsTheSettingsProgramWithoutWaitingAndReapsIt) {
  // Each permission maps to one program and its arguments; the expected line is what the fake
  // script writes from its own basename and "$*".
  const struct {
    const char* permission;
    const char* started;
  } cases[] = {
      {"microphone", "pavucontrol --tab=4\n"},
      {"screen_recording", "pavucontrol --tab=3\n"},
      {"accessibility", "gnome-control-center universal-access\n"},
  };
  const test::TempDir bin;
  // The temporary folder comes first so the fake programs are found before any installed ones,
  // while /usr/bin and /bin still provide the shell and the commands the scripts call.
  const test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  for (const char* program : {"pavucontrol", "gnome-control-center"}) {
    // The script writes started through a rename, so the test never reads a half-written line,
    // records its PID, then waits at most 200 × 0.05 s = 10 s for go before writing done.
    test::write_file(bin / program,
                     "#!/bin/sh\n"
                     "d=$(dirname \"$0\")\n"
                     "echo \"$(basename \"$0\") $*\" >\"$d/started.tmp\"; echo $$ >\"$d/pid\"\n"
                     "mv \"$d/started.tmp\" \"$d/started\"\n"
                     "i=0; while [ ! -e \"$d/go\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                     "rm -f \"$d/go\"; touch \"$d/done\"\n");
    // Without the execute bit the PATH lookup would not run the script.
    fs::permissions(bin / program, fs::perms::owner_all);
  }
  for (const auto& c : cases) {
    ASSERT_EQ(open_settings(c.permission), "ok") << c.permission;
    // done can only appear after the test writes go, so its absence right after the call shows the
    // call returned while the program was still running.
    EXPECT_FALSE(fs::exists(bin / "done")) << "the call waited for the program";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(bin / "started"); })) << c.permission;
    EXPECT_EQ(test::read_file(bin / "started"), c.started);
    // The first line of the pid file is the PID the script wrote with $$; its /proc entry shows
    // whether the exited process has been collected.
    const fs::path proc = "/proc/" + test::read_file(bin / "pid").substr(0, test::read_file(bin / "pid").find('\n'));
    test::write_file(bin / "go", "");
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(bin / "done"); }));
    // A zombie keeps its /proc entry until someone collects its status.
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(proc); })) << "the program was not reaped";
    // Both marks are removed so the next permission's waits start from a clean folder; pid is
    // simply overwritten.
    fs::remove(bin / "started");
    fs::remove(bin / "done");
  }
}

// accessibility follows XTEST and screen_recording the system-audio sink, while sound_server stays
// true as long as a sound server runs; the inner scope stops the first rig before the second
// starts.
TEST(CheckPermissions, ReportsXtestTheSystemAudioAndTheSoundServerInThatOrder) {
  {
    const test::Rig rig{"x", "pulse"};
    EXPECT_EQ(platform::check_permissions().dump(),
              R"({"accessibility":true,"screen_recording":true,"sound_server":true})");
  }
  const test::Rig rig{"x-noxtest", "pulse-nosink"};
  EXPECT_EQ(platform::check_permissions().dump(),
            R"({"accessibility":false,"screen_recording":false,"sound_server":true})");
}

// No sound server at all, or one that is stopped (it takes the connection and
// then answers nothing): both checks say there is none within a few seconds,
// where libpulse alone waits 30 s per request, and find it again once it runs.
TEST(SoundServerChecks, AMissingOrStoppedServerCountsAsUnavailableWithinSeconds) {
  const test::Rig rig{"pulse", "x"};
  const test::TempDir empty;
  const char* const none = R"({"accessibility":true,"screen_recording":false,"sound_server":false})";
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "missing");
    {
      // Missing: PULSE_SERVER names a socket path in an empty folder, so connecting fails
      // outright. Stopped: the rig's first server is halted for this scope, so it accepts the
      // connection and then never answers.
      const auto elsewhere = stopped ? nullptr
                                     : std::make_unique<test::ScopedEnv>(
                                           "PULSE_SERVER", "unix:" + (empty.path() / "native").string());
      const auto halted = stopped ? std::make_unique<test::StoppedProcess>(rig.first_server()) : nullptr;
      auto start = Clock::now();
      EXPECT_EQ(platform::check_permissions().dump(), none);
      // The 10 s bound is far below the 30 s a single libpulse request can wait, so a check that
      // relied on that timeout would fail here.
      EXPECT_LT(Clock::now() - start, 10s);
      start = Clock::now();
      EXPECT_FALSE(platform::request_microphone(*platform::make_pulse_host()));
      EXPECT_LT(Clock::now() - start, 10s);
    }
    // Once the scope ends, the variable is restored or the server resumes, and both checks must
    // find the server again, with nothing kept from the failure.
    EXPECT_EQ(platform::check_permissions().dump(),
              R"({"accessibility":true,"screen_recording":true,"sound_server":true})");
    EXPECT_TRUE(platform::request_microphone(*platform::make_pulse_host()));
  }
}

TEST(RequestMicrophone, OpensTheDefaultMicrophoneForAMoment) {
  const test::Rig rig{"pulse"};
  const auto host = platform::make_pulse_host();
  const auto start = Clock::now();
  EXPECT_TRUE(platform::request_microphone(*host));
  // At least 200 ms shows the stream is held open for a moment before it is dropped, not opened
  // and closed at once.
  EXPECT_GE(Clock::now() - start, 200ms);
}

TEST(RequestMicrophone, BuildsAFloatStreamInTheDeviceShapeAndDropsIt) {
  test::FakeAudioHost host;
  // A two-channel 44.1 kHz 16-bit device: the built stream must keep its channel count and rate
  // but ask for float samples.
  host.device->config = platform::StreamConfig{2, 44100, platform::SampleFormat::kI16};
  host.device->play_error = "the stream cannot start";  // ignored
  const auto start = Clock::now();
  EXPECT_TRUE(platform::request_microphone(host));
  EXPECT_GE(Clock::now() - start, 200ms);
  const auto stream = host.last_stream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->config().channels, 2);
  EXPECT_EQ(stream->config().sample_rate, 44100u);
  EXPECT_EQ(stream->config().format, platform::SampleFormat::kF32);
  EXPECT_EQ(stream->play_calls(), 1);
  // The stream was started once and then released, even though starting it reported an error.
  EXPECT_TRUE(stream->dropped());
}

TEST(RequestMicrophone, FailsAtOnceWithoutAUsableDevice) {
  // Each setup breaks a single step: no default device, a failing configuration query, or a
  // failing stream build.
  const auto no_device = [](test::FakeAudioHost& host) { host.device.reset(); };
  const auto no_config = [](test::FakeAudioHost& host) { host.device->config = fail("no configuration"); };
  const auto no_stream = [](test::FakeAudioHost& host) { host.device->build_error = "cannot build"; };
  // The unary plus turns each captureless lambda into the plain function pointer the loop variable
  // holds.
  for (void (*setup)(test::FakeAudioHost&) : {+no_device, +no_config, +no_stream}) {
    test::FakeAudioHost host;
    setup(host);
    const auto start = Clock::now();
    EXPECT_FALSE(platform::request_microphone(host));
    // Staying under 200 ms, the time a successful request holds the device, shows a failure
    // returns before any waiting.
    EXPECT_LT(Clock::now() - start, 200ms);
  }
}

}  // namespace
}  // namespace mirl
