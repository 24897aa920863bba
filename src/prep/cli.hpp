// Command lines of the preparation programs: CLI11 parsing with the
// conventions of the system (help and version on standard output with
// status 0, every other fault one message on standard output, status 1).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "support/error.hpp"
#include "support/output_file.hpp"

namespace lnl::prep {

// Parses the command line into the options bound to `app`, then runs `body`
// (which returns the exit status) inside run_main.
template <typename Body>
int run_cli(const char* program, CLI::App& app, int argc, char** argv, Body body) {
  open_standard_descriptors();  // before any file is opened
  return run_main(program, [&]() -> int {
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      std::fputs(app.help().c_str(), stdout);
      return printed_text_status(program, stdout);
    } catch (const CLI::CallForAllHelp&) {
      std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
      return printed_text_status(program, stdout);
    } catch (const CLI::CallForVersion& e) {
      std::printf("%s\n", e.what());
      return printed_text_status(program, stdout);
    } catch (const CLI::ParseError& e) {
      fail(1, "%s: %s (%s --help lists the options)\n", program, e.what(), program);
    }
    return body();
  });
}

}  // namespace lnl::prep
