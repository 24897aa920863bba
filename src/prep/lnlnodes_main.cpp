// lnlnodes: the nodes of a tree as lnlprof numbers them, most recent common
// ancestors and clades.
#include <cstdio>

#include "prep/cli.hpp"
#include "prep/programs.hpp"

// Binds the options to o, lets run_cli parse them and then hands o to run_lnlnodes, whose result
// becomes the exit status. No option is marked as required, so even an empty command line passes
// the parser and reaches run_lnlnodes.
int main(int argc, char** argv) {
  lnl::prep::LnlnodesOptions o;
  CLI::App app{"Prints every node of a tree as lnlprof numbers it (parent, branch length, tips below), or the node "
               "that is the most recent common ancestor of given taxa, or every node of that clade.",
               "lnlnodes"};
  app.add_option("-i,--seqfile", o.seqfile, "The alignment (strict format): the taxa and their numbers");
  app.add_option("--names", o.names, "Or a file of the taxon names in taxon order (an alnconv name map serves)");
  app.add_option("-t,--treefile", o.treefile, "A Newick tree, read as lnlprof -t reads it");
  app.add_option("-u,--utreecfile", o.utreecfile, "Or a utreec table (from treeconv, reroot or lnlprof)");
  app.add_option("--mrca", o.mrca, "Taxa whose most recent common ancestor is printed");
  app.add_option("--mrca-file", o.mrca_file, "A file of such taxa, one per line");
  // A flag takes no value; giving it switches from the ancestor alone to all nodes of its clade.
  app.add_flag("--clade", o.clade, "Print every node of the clade of that ancestor, itself included");
  app.set_version_flag("--version", "lnlnodes " LNL_VERSION);
  return lnl::prep::run_cli("lnlnodes", app, argc, argv, [&] { return lnl::prep::run_lnlnodes(o, stdout, stderr); });
}
