// Anchor source of the shared precompiled header target.
