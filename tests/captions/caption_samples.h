#pragma once
// The smallest valid caption files of each format, shared by the caption tests.

#include <string>

namespace vu::captions::samples {

inline const std::string kSrt = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
inline const std::string kVtt = "WEBVTT\n\n00:01.000 --> 00:02.000\nHello\n";

}  // namespace vu::captions::samples
