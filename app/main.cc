// The server's entry: exit status 0 after the window was closed (or after
// --help or --version), 1 after a failure at start-up.
#include "app/startup.h"

int main(int argc, char** argv) { return paddleball::RunApplication(argc, argv); }
