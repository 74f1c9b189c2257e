#pragma once
// Durations as compact text (1.5ms, 10s, 1m0s), the form the platform's logs
// and error texts use.

#include <chrono>
#include <string>

namespace tools {

// 0s, 999ns, 1.5µs, 1.52ms, 10s, 1m0s, 1h2m3.5s, -5s: the largest unit below
// a second, else hours, minutes and seconds with the fraction's trailing
// zeros dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tools
