/*
 * Hands the command line and environment to paloven::run, whose result becomes the exit status.
 */
#include "launcher/launcher.h"

int main(int argc, char* argv[], char* envp[]) { return paloven::run(argc, argv, envp); }
