// Where the reference implementation (reference.mjs) is known to be behind
// the URL Standard, and what the right answer is. One such place is known:
// its bidi check applies the first condition of the bidi rule, so a
// left-to-right label that does not start with a letter (the "1" of
// "1.\u064A") fails in a domain with right-to-left text; web-platform-tests
// (toascii.json) expect such a domain to pass, as the library does. The
// right answer is what the reference gives with that condition left out.
//
// Used by gen_expected.mjs (known_differences.jsonl) and by
// scripts/url-fuzz-diff.mjs.

import { implementations, referenceDomainToAscii, referenceResult, referenceSet } from './reference.mjs';

export const bidiFirstConditionReason =
  "the reference applies the bidi rule's first condition (a label starts with an L, R or AL character) in a " +
  "domain with right-to-left text, so a label such as the '1' of '1.\\u064A' fails; web-platform-tests " +
  "(toascii.json) expect '1.\\u064A' to give '1.xn--mhb'; right result: the reference's without that condition " +
  '(a label holding an R or AL character is held to conditions 2-4, any other to 5-6)';

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// A case: {input, base} (a parse), with set and value (a setter), or
// {domain} (domain to ASCII). Returns the reference's result and, when the
// reference lags on it, {reason, expected}.
export function referenceFor(c) {
  const run = (impl) => {
    if (c.domain !== undefined) return referenceDomainToAscii(c.domain, impl);
    if (c.set !== undefined) return referenceSet(c.input, c.base ?? null, c.set, c.value, impl);
    return referenceResult(c.input, c.base ?? null, impl);
  };
  const result = run(implementations.reference);
  const relaxed = run(implementations.relaxedBidi);
  if (same(result, relaxed)) return { result };
  return { result, lag: { reason: bidiFirstConditionReason, expected: relaxed } };
}
