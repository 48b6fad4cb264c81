/*
 * Hands the arguments to the command layer and returns its result as exit status.
 */
#include "cli/frame.hpp"

int main(int argc, char** argv) { return kirv::cli::Execute(argc, argv); }
