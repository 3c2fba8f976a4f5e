// The owner of the test programs' precompiled GoogleTest headers: a program
// with no tests of its own, built only so that its header can be reused.
