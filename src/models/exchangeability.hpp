// The built-in empirical exchangeability matrices LG, JTT and WAG.
#pragma once

namespace lnl {

// Each function fills `matrix` (20 x 20 doubles, row-major, amino acids in
// the order A R N D C Q E G H I L K M F P S T W Y V) with the symmetric
// exchangeability matrix of its model; the diagonal is set to 0.
void LG_exchangeability(double* matrix);
void JTT_exchangeability(double* matrix);
void WAG_exchangeability(double* matrix);

}  // namespace lnl
