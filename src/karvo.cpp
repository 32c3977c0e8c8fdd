// The monitor object (filled in by the monitor's start-up work).
