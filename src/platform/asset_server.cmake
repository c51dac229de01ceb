# owned by the asset_server work
