// The lnlprof run driver.
