/*
 * Passes the arguments after the program name to cli_main and turns a failure into exit code 1.
 */
#include <string>
#include <vector>

#include "cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    noverra::Status st = noverra::cli::cli_main(args);
    if (st) return 0;
    noverra::cli::err(noverra::cli::format_cli_error(st.error()));
    return 1;
}
