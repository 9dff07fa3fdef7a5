/*
 * Copies the command line, program name included, into ravesk::cli::Main.
 */
#include <string>
#include <vector>

#include "cli/app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return ravesk::cli::Main(args);
}
