// The bridge's standard descriptors, made safe before anything else opens a
// descriptor.
#pragma once

namespace qm::connector {

// A client application may start the bridge with standard input, output or
// error closed. The next descriptor opened (the runtime's event descriptor,
// the gateway's socket) would then take that number, and the bridge would
// write its output into it. Each closed one of the three gets a stand-in:
// input reads /dev/null (it has ended), output is a pipe without a reader
// (every write fails with "Broken pipe", as with a client that has gone),
// error writes to /dev/null. False when a stand-in cannot be had.
bool reserve_standard_fds();

}  // namespace qm::connector
