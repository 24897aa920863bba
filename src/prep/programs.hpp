// The preparation programs alnconv, lnlnodes, lnlfreqs and lnlsites, as
// functions of their parsed options.  Results go to the output file or
// `out` (standard output), notes and warnings to `err` (standard error);
// every fault is thrown as lnl::Error.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lnl::prep {

struct AlnconvOptions {
  std::string input;           // an alignment, or with `tree` a Newick tree; "-": standard input
  std::string from = "auto";   // auto, fasta, phylip, strict, nexus, clustal, stockholm
  std::string to = "strict";   // strict or fasta
  std::string output;          // empty: standard output
  std::string map;             // written with strict output, read otherwise
  bool tree = false;           // rename the tips of a Newick tree through the map
  bool original_names = false; // with `tree`: short names back to the originals
};
int run_alnconv(const AlnconvOptions& options, std::FILE* out, std::FILE* err);

struct LnlnodesOptions {
  std::string seqfile;                // names (and with a Newick tree, their order)
  std::string names;                  // or: a file of names in taxon order
  std::string treefile;               // a Newick tree
  std::string utreecfile;             // or a utreec table
  std::vector<std::string> mrca;      // taxa whose most recent common ancestor is wanted
  std::string mrca_file;              // or a file of them
  bool clade = false;                 // print every node of the clade, not only its root
};
int run_lnlnodes(const LnlnodesOptions& options, std::FILE* out, std::FILE* err);

struct LnlfreqsOptions {
  std::string seqfile;
  std::string treefile;
  std::string utreecfile;
  std::vector<std::string> classes;   // flat, clade, below, profiles; default flat
  std::vector<std::string> taxa;      // the clade's taxa
  std::string taxa_file;
  std::string profiles;
  double pseudocount = 1.0;
  std::string output;                 // the freqfile; empty: standard output
  std::string wtfile;                 // the weights, when given
  std::vector<double> weights;        // one per class; default 1 each
};
int run_lnlfreqs(const LnlfreqsOptions& options, std::FILE* out, std::FILE* err);

struct LnlsitesOptions {
  std::vector<std::string> files;
  std::vector<std::string> labels;    // default: the file names (table), tree1, tree2, ... (puzzle)
  std::string format = "table";       // table or puzzle
  std::string output;
};
int run_lnlsites(const LnlsitesOptions& options, std::FILE* out, std::FILE* err);

}  // namespace lnl::prep
