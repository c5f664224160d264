#pragma once

// The file descriptors that a run has left, and what one download needs.

// What one download needs besides the copies that wait for their batch:
// its body, a second connection while a dead one is replaced, and a name
// lookup or a TLS handshake (libcurl's resolver thread takes a socket pair;
// the system library, and OpenSSL, open their files).
enum { DOWNLOAD_DESCRIPTORS = 5 };

// The descriptors left under the process's limit (a large number when it
// has none).
long descriptorroom();
