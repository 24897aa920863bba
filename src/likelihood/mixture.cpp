// The mixture log-likelihood.
