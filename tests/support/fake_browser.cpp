// A stand-in for the user's browser in login tests ($BROWSER): follows the
// fake Google consent to the loopback listener (see consent.h).

#include "support/consent.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  return vu::testing::follow_consent(argv[1], vu::platform::process_environment()) == 200 ? 0 : 1;
}
