// Replaced by the fast engine.
