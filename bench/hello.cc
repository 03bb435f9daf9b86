// The yardstick for start-up cost: the smallest C++ program that prints one line. The agent's
// local commands are timed side by side with it, so what they add to start and exit shows up as
// the difference.
#include <iostream>

#include "version.h"

int main() {
  std::cout << VELM_VERSION "\n";
  return 0;
}
