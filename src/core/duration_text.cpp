#include "core/duration_text.h"

#include <cstdint>

namespace mirl {
namespace {

// "<whole>[.<fraction>]<unit>", where the fraction has `digits` places with
// its trailing zeros dropped (and no point when nothing is left).
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits, const char* unit) {
  std::string text = std::to_string(whole);
  if (fraction != 0) {
    std::string places(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, fraction /= 10) {
      places[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
    }
    places.erase(places.find_last_not_of('0') + 1);
    text += '.';
    text += places;
  }
  text += unit;
  return text;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  // Unsigned magnitude, so that the most negative count does not overflow.
  const std::uint64_t ns = count < 0 ? 0 - static_cast<std::uint64_t>(count)
                                     : static_cast<std::uint64_t>(count);
  const std::string sign = count < 0 ? "-" : "";
  if (ns >= 1'000'000'000) return sign + decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return sign + decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return sign + decimal(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return sign + std::to_string(ns) + "ns";
}

}  // namespace mirl
