/*
 * Hands the command line to RunProgram, which never returns to main.
 */
#include "app/driver.h"

int main(int argc, char** argv) { RunProgram(argc, argv); }
