// The consumer's own `platform` library.
int consumerPlatformValue() { return 42; }
