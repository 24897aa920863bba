// Eigenvalues and eigenvectors of a real symmetric matrix: Householder
// reduction to tridiagonal form, then the implicit QL method.  All routines
// work in place on caller-owned arrays and allocate nothing.
#pragma once

namespace lnl {

// Reduces the symmetric n x n matrix `a` (row-major; only the lower
// triangle, diagonal included, is read) to tridiagonal form.  On return `a`
// holds the orthogonal transformation, `d` (n doubles) the diagonal and
// `e` (n doubles) the subdiagonal in e[1 .. n-1], with e[0] = 0.
void HouseholderRealSym(double* a, int n, double* d, double* e);

// Diagonalises the tridiagonal matrix (d, e) from HouseholderRealSym,
// accumulating the rotations into `z` (n x n, row-major, the transformation
// from HouseholderRealSym on entry).  On return `d` holds the eigenvalues and
// column j of `z` the eigenvector of d[j].  Returns 0 on success, -1 when an
// eigenvalue does not converge within the iteration limit.
int EigenTridagQLImplicit(double* d, double* e, int n, double* z);

// Sorts the eigenvalues `d` into descending order, moving the columns of
// `z` (n x n, row-major) along with them.
void EigenSort(double* d, double* z, int n);

}  // namespace lnl
