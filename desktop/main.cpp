#include <cstdlib>

#include "common/log.h"
#include "run/run.h"

int main(int argc, char** argv) {
  int code = run::run(argc, argv);
  common::log::flush();
  // Worker threads may still be inside a long command; the process ends without running
  // static destructors under them.
  std::_Exit(code);
}
