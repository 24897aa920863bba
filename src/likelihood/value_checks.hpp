// The checks lnlprof makes on the numbers of a model before it evaluates
// them, for callers that build the model in memory: each throws
// lnl::Error(1, ...) with the message lnlprof prints for the same value.
#pragma once

namespace lnl {

// Every entry of the nclass x (2 ntaxa - 1) x 20 node frequencies: positive
// and finite off the root ("freqfile: frequency A of node V in class C is X;
// must be positive and finite\n"), finite and not negative at the root
// ("freqfile: root frequency A of class C is X; must be finite and not
// negative\n").
void check_node_freq_values(int nclass, int ntaxa, const double* nodefreqs);

// The branch lengths of a tree table of ntaxa - 1 rows: finite and not
// negative ("<source>: branch length X in row R is negative or not
// finite\n").
void check_branch_length_values(int ntaxa, const double* table, const char* source);

// Class weights, used as given: finite and not negative ("wtfile: weight of
// class C is X; weights must be finite and not negative\n").
void check_class_weight_values(int nclass, const double* weights);

}  // namespace lnl
