#pragma once
// What a browser does with an authorisation address in login tests: open
// it on the fake Google server, ask the loopback listener for a favicon (as
// browsers do), then follow the consent redirect to the listener. Returns
// the listener's HTTP status, or a negative number when a step failed.

#include <string>

#include "platform/environment.h"

namespace vu::testing {

int follow_consent(const std::string& url, const platform::Environment& env);

}  // namespace vu::testing
