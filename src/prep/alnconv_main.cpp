// alnconv: alignments from FASTA, PHYLIP, NEXUS, Clustal or Stockholm into
// the strict format of lnlprof (and back to FASTA), with a map of the names;
// tips of Newick trees renamed through that map.
#include <cstdio>

#include "prep/cli.hpp"
#include "prep/programs.hpp"

int main(int argc, char** argv) {
  lnl::prep::AlnconvOptions o;
  CLI::App app{"Converts an alignment into the strict format that lnlprof reads (or into FASTA), keeping every "
               "column, and writes a map from the new 10-character names to the original ones; with --tree, "
               "renames the tips of a Newick tree through that map.",
               "alnconv"};
  app.add_option("input", o.input, "The alignment (or with --tree the Newick tree); - reads standard input")
      ->required();
  app.add_option("-f,--from", o.from, "Input format: auto, fasta, phylip, strict, nexus, clustal, stockholm")
      ->capture_default_str();
  app.add_option("-t,--to", o.to, "Output format: strict or fasta")->capture_default_str();
  app.add_option("-o,--output", o.output, "Output file (default: standard output)");
  app.add_option("-m,--map", o.map, "Name map: written with strict output, read with fasta output and --tree");
  app.add_flag("--tree", o.tree, "The input is a Newick tree: rename its tips from original to short names");
  app.add_flag("--original-names", o.original_names, "With --tree: rename short names back to the original ones");
  app.set_version_flag("--version", "alnconv " LNL_VERSION);
  return lnl::prep::run_cli("alnconv", app, argc, argv, [&] { return lnl::prep::run_alnconv(o, stdout, stderr); });
}
