// placeholder, replaced by the clock module
