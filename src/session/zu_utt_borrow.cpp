/*
 * Turns the raw member pointers into one StreamBorrow, checking geometry before anything is
 * copied. The stamp comes first because it sets the bank's byte size; the head weights, serve
 * config and corpus pi frame follow, and all meet in the StreamBorrow constructor. Any refusal is
 * an exception, so no half-built result gets out.
 */
#include "session/zu_utt_borrow.h"

#include <stdexcept>

#include "bundle/zu_manifest.h"
#include "zezezod/zu_head_pt.h"
#include "zezezod/zu_zezezod.h"
#include "zezezod/zu_zezezod_pi.h"
#include "zezezod/zu_zezezod_stream.h"

namespace zu::utt {

BuiltBorrow buildBorrow(const BorrowMembers& in, const Manifest& m, const std::vector<float>& xsTarget) {
  using namespace zu::tessera;
  const GeometryStamp g = GeometryStamp::fromArray(in.stamp);
  g.validate();
  if (g.canvas_w != g.canvas_h || g.canvas_w != m.crop)
    throw std::runtime_error("bank canvas " + std::to_string(g.canvas_w) + "x" + std::to_string(g.canvas_h) +
                             " != this bundle's render crop " + std::to_string(m.crop));
  BankData bank;
  bank.stamp = g;
  bank.n = in.nDonors;
  // The length comes from the stamp and nDonors, not from the caller, so in.bank must really hold
  // that many bytes.
  const size_t bytes = static_cast<size_t>(g.bankBytes(in.nDonors));
  bank.bands.assign(in.bank, in.bank + bytes);
  bank.cent.assign(in.cent, in.cent + 2 * static_cast<size_t>(in.nDonors));
  bank.aperture.assign(in.aperture, in.aperture + in.nDonors);
  bank.c_canon[0] = in.cCanon[0];
  bank.c_canon[1] = in.cCanon[1];
  const ServeConfig cfg = parseServeConfig(in.headJson);
  const HeadWeights head = loadHeadPt(in.headPt, in.headPtLen);
  if (m.NT <= 0 || xsTarget.size() != static_cast<size_t>(m.NT) * 63)
    throw std::runtime_error(
        "xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame cannot be identified — "
        "refusing to arm the borrow against the manifest's compose-field geometry");
  BuiltBorrow out;
  // Declared after out because this call also receives out.geometry to fill.
  const UnifiedPi pi =
      UnifiedPi::corpusFromManifestJson(in.manifestJson, g.canvas_w, xsTarget.data(), m.NT, in.cCanon, &out.geometry);
  out.borrow = std::make_unique<StreamBorrow>(bank, head, cfg, pi, m.lipTemplate);
  return out;
}

}  // namespace zu::utt
