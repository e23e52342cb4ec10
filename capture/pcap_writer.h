// PcapFileWriter: one classic pcap file with nanosecond time stamps and the
// raw-IPv4 link type, written through libpcap. Each datagram becomes one
// record with synthesised IPv4/UDP headers, so tcpdump and Wireshark show its
// real addresses and ports.
//
// Records are collected in memory and reach the file only whole, in one
// write per flush(): a process killed between flushes leaves complete records
// only, and a failed write (disk full) is cut back to the last complete one.
// (A process killed inside that write may leave a cut last record: the
// kernel stops such a write at a page boundary. Readers skip it.)
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <pcap/pcap.h>

#include "capture/ipv4_udp.h"
#include "core/error.h"
#include "files/file_io.h"

namespace halvex::capture {

// Largest record a capture file declares (libpcap's own maximum).
inline constexpr std::uint32_t kCaptureSnapLength = 262144;

class PcapFileWriter {
 public:
  // Creates a new file (fails when anything exists at `path`) and writes the
  // pcap file header.
  static Result<PcapFileWriter> create_new(const std::filesystem::path& path);

  PcapFileWriter(PcapFileWriter&&) noexcept;
  PcapFileWriter& operator=(PcapFileWriter&&) noexcept;
  PcapFileWriter(const PcapFileWriter&) = delete;
  PcapFileWriter& operator=(const PcapFileWriter&) = delete;
  ~PcapFileWriter();

  // Adds one record for `payload`, received at `time`, that was
  // `original_length` bytes long before any cut (at least payload.size()).
  // Nothing reaches the file before flush().
  void append(std::span<const std::uint8_t> payload, std::size_t original_length, const Endpoint& source,
              const Endpoint& destination, std::chrono::system_clock::time_point time);

  // Writes every record added since the last flush. On failure the file is
  // cut back to the end of the last complete record, the pending records are
  // dropped and the system's error is returned.
  Status flush();
  // Flushes and closes; the first failure is returned.
  Status close();

  // Bytes in the file after the next successful flush.
  std::uint64_t size() const noexcept { return committed_ + (pending_ ? pending_->size() : 0); }
  // Bytes known to be complete in the file.
  std::uint64_t committed_size() const noexcept { return committed_; }

 private:
  struct PcapCloser {
    void operator()(pcap_t* p) const noexcept { pcap_close(p); }
  };
  struct DumperCloser {
    void operator()(pcap_dumper_t* d) const noexcept { pcap_dump_close(d); }
  };

  PcapFileWriter() = default;
  static ssize_t collect(void* cookie, const char* data, std::size_t size);

  // The pending records, filled by libpcap through the FILE below; heap
  // allocated so that its address (the FILE's cookie) survives a move.
  std::unique_ptr<std::vector<std::uint8_t>> pending_;
  std::unique_ptr<pcap_t, PcapCloser> pcap_;
  std::unique_ptr<pcap_dumper_t, DumperCloser> dumper_;  // owns the FILE
  std::optional<files::BufferedFileWriter> file_;
  std::vector<std::uint8_t> record_;  // headers + payload of the record being added
  std::uint64_t committed_ = 0;
  std::uint16_t identification_ = 0;
};

}  // namespace halvex::capture
