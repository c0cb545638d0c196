#pragma once

// How many file descriptors the program may have open, and how many mail
// clients that lets it serve at once without running out: a process that
// hits its limit fails wherever it next needs a descriptor, and a worker
// thread that cannot get one ends the whole program.

// The highest soft limit the program asks for: the kernel's own default
// ceiling for any process (fs.nr_open).
inline constexpr long DescriptorLimitCeiling = 1L << 20;

// Descriptors kept for the program's own work beside its clients: the
// listeners (IPv4 and IPv6), the settings save (the new file, its
// directory, the working directory held open), the trust file being read,
// the window system's connection, the event loop's wake-ups and those of
// Qt's threads, standard input, output and error, and room for the
// libraries' own files.
inline constexpr long DescriptorReserve = 64;

// What one relayed client holds at most: its own socket and the gateway's
// to the server, and while the server's name is looked up the resolver's
// socket and the wake-up of the thread that looks it up.
inline constexpr long DescriptorsPerClient = 4;

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard
// limit, as servers do at start: the usual soft limit of 1024 is a
// compatibility value for programs that use select(), which this one does
// not. A hard limit above DescriptorLimitCeiling (unlimited, where a
// kernel allows that) counts as the ceiling. The soft limit is never
// lowered. Returns the soft limit in force afterwards (the one before when
// it could not be raised), counted as at most DescriptorLimitCeiling.
//
// Called once at start, before any thread or socket exists; the listener
// then serves at most ClientCapacity(RaiseDescriptorLimit()) clients.
long RaiseDescriptorLimit();

// How many clients may be relayed at once under a soft limit of
// DescriptorLimit descriptors, keeping Reserve for the program's own work;
// 0 when the reserve takes everything.
long ClientCapacity(long DescriptorLimit, long Reserve = DescriptorReserve);
