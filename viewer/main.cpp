#include <cstdlib>

#include "common/log.h"
#include "run/run.h"

int main(int argc, char** argv) {
  int code = run::run(argc, argv);
  common::log::flush();
  // Detached workers may still sleep or wait; the process ends without running static
  // destructors under them.
  std::_Exit(code);
}
