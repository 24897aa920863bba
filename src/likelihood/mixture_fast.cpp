// The fast evaluation of the mixture log-likelihood.
