// lnlfreqs: node-frequency and weight files for lnlprof from an alignment
// and a tree.
#include <cstdio>

#include "prep/cli.hpp"
#include "prep/programs.hpp"

// Each option is bound to a field of o, which run_cli fills while parsing. The lambda holds o by
// reference and runs only after a successful parse, so run_lnlfreqs sees the final values; o has
// to outlive that call, as it does here.
int main(int argc, char** argv) {
  lnl::prep::LnlfreqsOptions o;
  CLI::App app{"Writes a node-frequency file (and a weight file) for lnlprof: one class per --class, in order, "
               "each giving every node of the tree a composition of the alignment's sequences.",
               "lnlfreqs"};
  app.add_option("-i,--seqfile", o.seqfile, "The alignment (strict format)")->required();
  // The parser accepts -t and -u together or neither of them, so choosing between them is not
  // settled at this point.
  app.add_option("-t,--treefile", o.treefile, "A Newick tree, read as lnlprof -t reads it");
  app.add_option("-u,--utreecfile", o.utreecfile, "Or the utreec table that lnlprof will evaluate");
  app.add_option("-c,--class", o.classes,
                 "A class design: flat, clade, below or profiles (one class per profile); repeat for more classes "
                 "(default: flat)");
  app.add_option("--taxa", o.taxa, "The taxa that define the clade (their most recent common ancestor)");
  app.add_option("--taxa-file", o.taxa_file, "A file of those taxa, one per line");
  app.add_option("--profiles", o.profiles, "A file of profiles, 20 frequencies each (ARNDCQEGHILKMFPSTWYV)");
  // capture_default_str takes the value the field holds now for the help text, so a changed
  // default in the options type shows up there by itself.
  app.add_option("--pseudocount", o.pseudocount, "Added to every amino-acid count of a composition")
      ->capture_default_str();
  app.add_option("-o,--output", o.output, "The frequency file (default: standard output)");
  app.add_option("-w,--wtfile", o.wtfile, "Also write the class weights to this file");
  app.add_option("--weights", o.weights, "The class weights, one per class (default: 1 each)");
  app.set_version_flag("--version", "lnlfreqs " LNL_VERSION);
  return lnl::prep::run_cli("lnlfreqs", app, argc, argv, [&] { return lnl::prep::run_lnlfreqs(o, stdout, stderr); });
}
