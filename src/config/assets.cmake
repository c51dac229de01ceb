# target_sources(morvane_config PRIVATE ...) for the asset table, SipHash and CSP completion.
