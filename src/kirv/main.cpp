#include "cli/cli.hpp"

int main(int argc, char** argv) { return kirv::cli::Execute(argc, argv); }
