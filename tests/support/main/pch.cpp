// The object the tests' precompiled header is built for; it has no code of its own.
