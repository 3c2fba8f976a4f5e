// The owner of a precompiled header that other targets reuse: it has no code
// of its own and is built only so that its header exists.
