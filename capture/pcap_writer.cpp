// Classic pcap writing through libpcap into memory, then whole records to disk.
#include "capture/pcap_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/os_error.h"
#include "core/quoted.h"

namespace halvex::capture {

namespace {

// Memory reserved up front for the records of one flush: a receive batch of
// sensor datagrams fits many times over, so the hot path never allocates.
constexpr std::size_t kPendingReserve = 1024 * 1024;

// Close callback of the cookie stream: the vector it writes into is owned by pending_, so closing
// the stream must leave it alone.
int close_nothing(void*) { return 0; }

}  // namespace

// Write callback of the cookie stream: appends all bytes to the pending vector and reports the
// full size as written, so stdio never sees a short write.
ssize_t PcapFileWriter::collect(void* cookie, const char* data, std::size_t size) {
  auto* pending = static_cast<std::vector<std::uint8_t>*>(cookie);
  pending->insert(pending->end(), reinterpret_cast<const std::uint8_t*>(data),
                  reinterpret_cast<const std::uint8_t*>(data) + size);
  return static_cast<ssize_t>(size);
}

PcapFileWriter::PcapFileWriter(PcapFileWriter&&) noexcept = default;
PcapFileWriter& PcapFileWriter::operator=(PcapFileWriter&&) noexcept = default;

// A moved-from writer has a null pending_ while its moved-from optional still holds a value, so
// the pending_ check keeps it from closing; a failure here is dropped.
PcapFileWriter::~PcapFileWriter() {
  if (file_ && pending_) (void)close();
}

Result<PcapFileWriter> PcapFileWriter::create_new(const std::filesystem::path& path) {
  PcapFileWriter writer;
  writer.pending_ = std::make_unique<std::vector<std::uint8_t>>();
  writer.pending_->reserve(kPendingReserve);
  // Room for the 28 header bytes plus up to 65536 payload bytes; append cuts longer payloads.
  writer.record_.resize(kIpv4UdpHeaderSize + 65536);

  Result<files::BufferedFileWriter> file = files::BufferedFileWriter::create_new(path);
  if (!file.ok()) return std::move(file).error().context("Cannot create capture file " + halvex::quoted(path));
  writer.file_.emplace(std::move(file).value());

  writer.pcap_.reset(pcap_open_dead_with_tstamp_precision(DLT_RAW, kCaptureSnapLength, PCAP_TSTAMP_PRECISION_NANO));
  if (!writer.pcap_) return Error("libpcap could not set up a raw-IPv4 capture");
  // Unbuffered: each piece libpcap writes goes straight into `pending_`.
  FILE* stream =
      fopencookie(writer.pending_.get(), "w", cookie_io_functions_t{nullptr, &collect, nullptr, &close_nothing});
  if (stream == nullptr) return os_error(errno).context("Cannot open capture stream");
  // Without a stdio buffer, flush() never needs to flush the stream to see every record.
  std::setvbuf(stream, nullptr, _IONBF, 0);
  writer.dumper_.reset(pcap_dump_fopen(writer.pcap_.get(), stream));
  if (!writer.dumper_) {
    // No dumper owns the stream yet, so it is closed here.
    std::fclose(stream);
    return Error(fmt::format("libpcap could not start the capture file: {}", pcap_geterr(writer.pcap_.get())));
  }
  // Writes the pcap file header that pcap_dump_fopen placed in pending_, before any record.
  if (Status s = writer.flush(); !s.ok())
    return std::move(s).error().context("Cannot write capture file " + halvex::quoted(path));
  return writer;
}

void PcapFileWriter::append(std::span<const std::uint8_t> payload, std::size_t original_length, const Endpoint& source,
                            const Endpoint& destination, std::chrono::system_clock::time_point time) {
  const std::size_t captured = std::min<std::size_t>(payload.size(), record_.size() - kIpv4UdpHeaderSize);
  // Example: a 1400-byte payload with original_length 1000 is recorded as 1400 bytes on the wire,
  // giving caplen and len of 1428.
  original_length = std::clamp<std::size_t>(original_length, captured, 65507);
  write_ipv4_udp_header(record_.data(), source, destination, original_length, identification_++);
  if (captured > 0) std::memcpy(record_.data() + kIpv4UdpHeaderSize, payload.data(), captured);

  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  pcap_pkthdr header{};
  const std::int64_t ns = since_epoch < 0 ? 0 : since_epoch;
  header.ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  // A nanosecond capture keeps nanoseconds in the microsecond field.
  header.ts.tv_usec = static_cast<suseconds_t>(ns % 1'000'000'000);
  header.caplen = static_cast<bpf_u_int32>(kIpv4UdpHeaderSize + captured);
  header.len = static_cast<bpf_u_int32>(kIpv4UdpHeaderSize + original_length);
  pcap_dump(reinterpret_cast<u_char*>(dumper_.get()), &header, record_.data());
}

Status PcapFileWriter::flush() {
  if (!file_ || !pending_) return os_error(EBADF);
  if (pending_->empty()) return success();
  Status written = file_->write(*pending_);
  if (written.ok()) written = file_->flush();
  if (!written.ok()) {
    // The file goes back to the end of the last complete record and the failed records are
    // dropped, not retried.
    file_->roll_back_to(committed_);
    pending_->clear();
    return written;
  }
  committed_ += pending_->size();
  pending_->clear();
  return success();
}

Status PcapFileWriter::close() {
  if (!file_ || !pending_) return success();
  Status flushed = flush();
  dumper_.reset();
  pcap_.reset();
  Status closed = file_->close();
  file_.reset();
  pending_.reset();
  // A flush failure is reported in preference to a close failure.
  return flushed.ok() ? closed : flushed;
}

}  // namespace halvex::capture
