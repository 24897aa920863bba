// lnlsites: raw site log-likelihood files of lnlprof -l as text tables.
#include <cstdio>

#include "prep/cli.hpp"
#include "prep/programs.hpp"

// Binds the options to o and passes it to run_lnlsites once run_cli has parsed the command line;
// at least one site file must be named.
int main(int argc, char** argv) {
  lnl::prep::LnlsitesOptions o;
  CLI::App app{"Turns site log-likelihood files written by lnlprof -l (one per tree or model, same alignment) into "
               "a tab-separated table or the PUZZLE site-likelihood layout that tree tests read.",
               "lnlsites"};
  app.add_option("files", o.files, "Site files, each nsite raw 8-byte doubles")->required();
  app.add_option("-f,--format", o.format, "Layout: table or puzzle")->capture_default_str();
  // Each -l takes a single argument, split at the commas. Without allow_extra_args(false), "-l a,b
  // x y" would take the files x and y as further labels.
  app.add_option("-l,--labels", o.labels,
                 "The labels of the files, separated by commas (default: the file names; tree1, ... for puzzle)")
      ->delimiter(',')
      ->allow_extra_args(false);
  app.add_option("-o,--output", o.output, "Output file (default: standard output)");
  app.set_version_flag("--version", "lnlsites " LNL_VERSION);
  return lnl::prep::run_cli("lnlsites", app, argc, argv, [&] { return lnl::prep::run_lnlsites(o, stdout, stderr); });
}
