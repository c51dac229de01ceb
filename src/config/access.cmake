# target_sources(morvane_config PRIVATE ...) for the access tables and manifests.
