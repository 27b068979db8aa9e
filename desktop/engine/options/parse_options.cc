// parseOptions: the document's top level, the small sections (log, ntp,
// certificate), then the cross-section checks and the support check.
#include "engine/engine.h"
#include "engine/log/engine_log.h"
#include "engine/options/parse.h"
#include "engine/options/read.h"
#include "engine/options/support.h"

namespace corvane::engine {
namespace options {

// Reads the four keys first and checks the level afterwards, so the failure message quotes the
// level text exactly as typed; any readObject failure returns before the level is looked at.
Status readLog(Reader& r, const Value& v, LogOptions& out) {
  auto s = readObject(r, v,
                      {key(r, "disabled", out.disabled), key(r, "level", out.level),
                       key(r, "output", out.output), key(r, "timestamp", out.timestamp)});
  if (!s) return s;
  if (!parseLogLevel(out.level))
    return r.fail("parse log level: invalid level: " + out.level);
  // Any output other than empty or "stderr" is accepted but recorded through r.ignored, so it
  // becomes a note for the caller rather than a failure.
  if (!out.output.empty() && out.output != "stderr") r.ignored("log.output");
  return {};
}

// The NTP keys and the shared dial keys are merged into one field list, so a single NTP object may
// carry both kinds and readObject checks them as one set.
Status readNtp(Reader& r, const Value& v, NtpOptions& out) {
  std::vector<Field> fields{key(r, "enabled", out.enabled), key(r, "server", out.server),
                            key(r, "server_port", out.server_port),
                            key(r, "interval", out.interval)};
  append(fields, dialFields(r, out.dial));
  return readObject(r, v, fields);
}

Status readCertificate(Reader& r, const Value& v, CertificateOptions& out) {
  return readObject(r, v,
                    {key(r, "store", out.store), key(r, "certificate", out.certificate),
                     key(r, "certificate_path", out.certificate_path),
                     key(r, "certificate_directory_path", out.certificate_directory_path)});
}

namespace {

// endpoints and services: only their count matters, since only none is run.
Field bindCount(Reader& r, std::string_view name, size_t& count) {
  // Counts the array's items without reading them: "endpoints": [{}, {}] adds 2 to count. The
  // lambdas keep references to r and count, so both must outlive the returned Field.
  return Field{name, [&r, &count](const Value& v) {
                 return readArray(r, v, [&count](const Value&, size_t) -> Status {
                   count++;
                   return {};
                 });
               }};
}

template <class T, class ReadOne>
Field bindList(Reader& r, std::string_view name, std::vector<T>& out, ReadOne readOne) {
  // The vector is cleared first, so it holds only this array's items. Each item is read into a
  // fresh T and appended only if readOne succeeds, and the first failure stops the array. readOne
  // is captured by value because it is a temporary argument.
  return Field{name, [&r, &out, readOne](const Value& v) {
                 out.clear();
                 return readArray(r, v, [&](const Value& item, size_t i) -> Status {
                   T one;
                   if (auto s = readOne(r, item, i, one); !s) return s;
                   out.push_back(std::move(one));
                   return {};
                 });
               }};
}

// dns is emplaced only when its callback runs, so o.dns stays empty when the document has no dns
// key. Every other section writes straight into its member of o.
Status readTop(Reader& r, const Value& root, Options& o) {
  return readObject(
      r, root,
      {key(r, "$schema", o.schema),
       Field{"log", [&r, &o](const Value& v) { return readLog(r, v, o.log); }},
       Field{"dns", [&r, &o](const Value& v) { return readDns(r, v, o.dns.emplace()); }},
       Field{"ntp", [&r, &o](const Value& v) { return readNtp(r, v, o.ntp); }},
       Field{"certificate",
             [&r, &o](const Value& v) { return readCertificate(r, v, o.certificate); }},
       bindCount(r, "endpoints", o.endpoints),
       bindList(
           r, "inbounds", o.inbounds,
           [](Reader& r, const Value& v, size_t, Inbound& in) { return readInbound(r, v, in); }),
       bindList(r, "outbounds", o.outbounds,
                [](Reader& r, const Value& v, size_t i, OutboundOptions& out) {
                  return readOutbound(r, v, i, out);
                }),
       Field{"route", [&r, &o](const Value& v) { return readRoute(r, v, o.route); }},
       bindCount(r, "services", o.services),
       Field{"experimental",
             [&r, &o](const Value& v) { return readExperimental(r, v, o.experimental); }}});
}

}  // namespace

Result<std::shared_ptr<Options>> readOptions(std::string_view document,
                                             std::vector<std::string>& notes) {
  // A syntax error returns here, before any section is read and without touching notes.
  auto root = parseDocument(document);
  if (!root) return root.error();
  return readOptions(*root, notes);
}

Result<std::shared_ptr<Options>> readOptions(const Value& root, std::vector<std::string>& notes) {
  if (root.kind != Value::Kind::object)
    return Error{"expected object, got " + std::string(kindName(root))};
  // A fresh Reader for each call keeps notes from earlier documents out of this one's result.
  Reader reader;
  auto parsed = std::make_shared<Options>();
  if (auto s = readTop(reader, root, *parsed); !s) return s.error();
  // References are checked only after every section is read, because a tag may be used earlier in
  // the document than where it is defined.
  if (auto s = checkReferences(*parsed); !s) return s.error();
  // notes is assigned only on success, so after a failure the caller's vector keeps its previous
  // contents.
  notes = reader.notes();
  return parsed;
}

}  // namespace options

// Reads, then runs the support check, then logs the notes through settings built from the
// document's own log section, so the warnings follow the configured level and disabled flag. A
// support failure returns before any note is logged.
Result<std::shared_ptr<const Options>> parseOptions(std::string_view document) {
  std::vector<std::string> notes;
  auto parsed = options::readOptions(document, notes);
  if (!parsed) return parsed.error();
  if (auto s = options::checkSupport(**parsed); !s) return s.error();
  LogSettings log = logSettings((*parsed)->log);
  for (const auto& note : notes) logWith(log, LogLevel::warn, note);
  return std::shared_ptr<const Options>(std::move(*parsed));
}

}  // namespace corvane::engine
