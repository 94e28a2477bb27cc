// The cross toolchain's disassembly as the tests that hold the decoder
// (sim/core/thumb_decoder.h) against objdump read it: an instruction's line, and the class of
// its mnemonic (condition, width and flag-setting suffixes removed).
#pragma once
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/core/thumb_decoder.h"

namespace disassembly {

// Every mnemonic of ARMv7E-M's integer, DSP and system instructions, with its class.
inline const std::map<std::string, sim::thumb::Class>& classes() {
    // The lambda builds the table on the first call and it lives until the program ends, so the
    // reference returned stays valid and later lookups rebuild nothing. C++ runs the
    // initialisation of a local static once, even if several threads call in.
    static const std::map<std::string, sim::thumb::Class> all = [] {
        using C = sim::thumb::Class;
    // Keys are bare mnemonics, because base_of looks up forms with their suffixes removed. A
    // mnemonic whose own last letters look like a suffix ("teq", "mls", "svc") needs its entry
    // here to be kept whole. A mnemonic left out gives class_of no value, which the decoder test
    // counts as a mismatch.
    std::map<std::string, C> m = {
            {"mov", C::DataProcessing}, {"movw", C::DataProcessing}, {"movt", C::DataProcessing},
            {"mvn", C::DataProcessing}, {"add", C::DataProcessing}, {"addw", C::DataProcessing},
            {"sub", C::DataProcessing}, {"subw", C::DataProcessing}, {"rsb", C::DataProcessing},
            {"cmp", C::DataProcessing}, {"cmn", C::DataProcessing}, {"tst", C::DataProcessing},
            {"teq", C::DataProcessing}, {"and", C::DataProcessing}, {"orr", C::DataProcessing},
            {"orn", C::DataProcessing}, {"eor", C::DataProcessing}, {"bic", C::DataProcessing},
            {"lsl", C::DataProcessing}, {"lsr", C::DataProcessing}, {"asr", C::DataProcessing},
            {"ror", C::DataProcessing}, {"neg", C::DataProcessing}, {"adc", C::DataProcessing},
            {"sbc", C::DataProcessing}, {"uxtb", C::DataProcessing}, {"uxth", C::DataProcessing},
            {"sxtb", C::DataProcessing}, {"sxth", C::DataProcessing}, {"ubfx", C::DataProcessing},
            {"sbfx", C::DataProcessing}, {"bfi", C::DataProcessing}, {"bfc", C::DataProcessing},
            {"rev", C::DataProcessing}, {"rev16", C::DataProcessing}, {"revsh", C::DataProcessing},
            {"clz", C::DataProcessing}, {"adr", C::DataProcessing}, {"rbit", C::DataProcessing},
            {"mul", C::Multiply}, {"umull", C::Multiply}, {"smull", C::Multiply}, {"umlal", C::Multiply},
            {"smlal", C::Multiply}, {"mla", C::MultiplyAcc}, {"mls", C::MultiplyAcc},
            {"udiv", C::Divide}, {"sdiv", C::Divide},
            {"ldr", C::Load}, {"ldrb", C::Load}, {"ldrh", C::Load}, {"ldrsb", C::Load}, {"ldrsh", C::Load},
            {"str", C::Store}, {"strb", C::Store}, {"strh", C::Store},
            {"ldrd", C::LoadDual}, {"strd", C::StoreDual},
            {"ldm", C::LoadMultiple}, {"ldmia", C::LoadMultiple}, {"ldmdb", C::LoadMultiple}, {"pop", C::LoadMultiple},
            {"stm", C::StoreMultiple}, {"stmia", C::StoreMultiple}, {"stmdb", C::StoreMultiple},
            {"push", C::StoreMultiple},
            {"b", C::Branch}, {"bl", C::BranchLink}, {"bx", C::BranchExchange}, {"blx", C::BranchExchange},
            {"cbz", C::CompareBranch}, {"cbnz", C::CompareBranch}, {"tbb", C::TableBranch}, {"tbh", C::TableBranch},
            {"mrs", C::StatusRegister}, {"msr", C::StatusRegister}, {"cpsid", C::StatusRegister},
            {"cpsie", C::StatusRegister}, {"dsb", C::Barrier}, {"dmb", C::Barrier}, {"isb", C::Barrier},
            {"nop", C::Hint}, {"wfi", C::Hint}, {"wfe", C::Hint}, {"sev", C::Hint}, {"yield", C::Hint},
            {"bkpt", C::Breakpoint}, {"svc", C::Breakpoint}, {"udf", C::Breakpoint},
            // The rest of ARMv7E-M's integer and DSP instructions.
            {"pkhbt", C::DataProcessing}, {"pkhtb", C::DataProcessing}, {"ssat", C::DataProcessing},
            {"usat", C::DataProcessing}, {"ssat16", C::DataProcessing}, {"usat16", C::DataProcessing},
            {"sxtab", C::DataProcessing}, {"sxtah", C::DataProcessing}, {"sxtab16", C::DataProcessing},
            {"sxtb16", C::DataProcessing}, {"uxtab", C::DataProcessing}, {"uxtah", C::DataProcessing},
            {"uxtab16", C::DataProcessing}, {"uxtb16", C::DataProcessing}, {"sel", C::DataProcessing},
            {"rrx", C::DataProcessing}, {"qadd", C::DataProcessing}, {"qsub", C::DataProcessing},
            {"qdadd", C::DataProcessing}, {"qdsub", C::DataProcessing},
            {"smulbb", C::Multiply}, {"smulbt", C::Multiply}, {"smultb", C::Multiply}, {"smultt", C::Multiply},
            {"smulwb", C::Multiply}, {"smulwt", C::Multiply}, {"smuad", C::Multiply}, {"smuadx", C::Multiply},
            {"smusd", C::Multiply}, {"smusdx", C::Multiply}, {"smmul", C::Multiply}, {"smmulr", C::Multiply},
            {"smlabb", C::Multiply}, {"smlabt", C::Multiply}, {"smlatb", C::Multiply}, {"smlatt", C::Multiply},
            {"smlawb", C::Multiply}, {"smlawt", C::Multiply}, {"smlad", C::Multiply}, {"smladx", C::Multiply},
            {"smlsd", C::Multiply}, {"smlsdx", C::Multiply}, {"smmla", C::Multiply}, {"smmlar", C::Multiply},
            {"smmls", C::Multiply}, {"smmlsr", C::Multiply}, {"usad8", C::Multiply}, {"usada8", C::Multiply},
            {"smlalbb", C::Multiply}, {"smlalbt", C::Multiply}, {"smlaltb", C::Multiply}, {"smlaltt", C::Multiply},
            {"smlald", C::Multiply}, {"smlaldx", C::Multiply}, {"smlsld", C::Multiply}, {"smlsldx", C::Multiply},
            {"umaal", C::Multiply},
            {"ldrt", C::Load}, {"ldrbt", C::Load}, {"ldrht", C::Load}, {"ldrsbt", C::Load}, {"ldrsht", C::Load},
            {"strt", C::Store}, {"strbt", C::Store}, {"strht", C::Store},
            {"ldrex", C::Exclusive}, {"ldrexb", C::Exclusive}, {"ldrexh", C::Exclusive},
            {"strex", C::Exclusive}, {"strexb", C::Exclusive}, {"strexh", C::Exclusive},
            {"clrex", C::Barrier}, {"pld", C::Hint}, {"pli", C::Hint}, {"dbg", C::Hint},
        };
        // The parallel add and subtract: a prefix and an operation.
        for (const char* p : {"s", "q", "sh", "u", "uq", "uh"})
            for (const char* op : {"add16", "asx", "sax", "sub16", "add8", "sub8"}) m[std::string(p) + op] = C::DataProcessing;
        return m;
    }();
    return all;
}

// The mnemonic without its width (.w, .n), condition and flag-setting suffixes: the first of
// the forms (as printed, without a condition, then without an S) that is a known mnemonic;
// "it" for IT and its variants.
inline std::string base_of(std::string m) {
    // Both spellings of the carry conditions are listed (cs and hs, cc and lo), so either is
    // recognised. The comparison below relies on each entry being two letters long.
    static const char* const kConds[] = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs",
                                         "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"};
    // The width goes first because it stands after the condition: "addcs.w" must become "addcs"
    // before its last two letters can be compared.
    if (const auto dot = m.find('.'); dot != std::string::npos) m.resize(dot);
    // IT's condition is an operand, so after "it" the mnemonic holds at most a run of t and e, as
    // in "itte". Anything else that starts with "it" goes on to the table lookup.
    if (m.rfind("it", 0) == 0 && m.find_first_not_of("te", 2) == std::string::npos) return "it";
    // The order of the forms is their priority. "teq" is found whole although it ends in "eq", and
    // "bls" gives "bls", "b", "bl" in that order, so it is read as a conditional B and not as BL
    // with an S.
    std::vector<std::string> forms{m};
    // The length test keeps at least one letter in front of the condition, so no empty form is
    // added.
    for (const char* c : kConds)
        if (m.size() > 2 && m.compare(m.size() - 2, 2, c) == 0) forms.push_back(m.substr(0, m.size() - 2));
    // n is taken before the loop, so forms appended here are not stripped a second time. "adcs"
    // becomes "adcs", "ad" (cs taken for a condition) and "adc", and the last is the one the table
    // knows.
    for (std::size_t i = 0, n = forms.size(); i < n; ++i)
        if (forms[i].size() > 1 && forms[i].back() == 's') forms.push_back(forms[i].substr(0, forms[i].size() - 1));
    for (const auto& f : forms)
        if (classes().count(f)) return f;
    // An unknown mnemonic comes back with just its width removed, and class_of then finds no entry
    // for it.
    return m;
}

// The class of a mnemonic as objdump prints it.
inline std::optional<sim::thumb::Class> class_of(const std::string& m) {
    const std::string base = base_of(m);
    // IT has no key in classes(), so it must be answered before the lookup.
    if (base == "it") return sim::thumb::Class::IfThen;
    if (auto it = classes().find(base); it != classes().end()) return it->second;
    return std::nullopt;
}

// An instruction's line of `objdump -d`: "8000100:\tf8d3 3100 \tldr.w\tr3, [r3, #256]".
struct Line {
    // The encoding as printed, first halfword first; it holds one or two entries once parse has
    // returned true.
    std::vector<unsigned> halves;
    std::string mnemonic, operands;
    // Needs a non-empty halves, which a true result from parse guarantees.
    std::uint16_t h1() const { return static_cast<std::uint16_t>(halves[0]); }
    // 0 stands for the missing second halfword of a 16-bit instruction.
    std::uint16_t h2() const { return halves.size() > 1 ? static_cast<std::uint16_t>(halves[1]) : 0; }
};
// False for any other line (a label, a heading, data objdump shows as such).
inline bool parse(const std::string& s, Line& out) {
    // Without a tab, t1 + 1 wraps to 0 and t2 means nothing, but the next test rejects the line on
    // t1 alone. A line without a colon is rejected too, since npos is greater than t1.
    const auto t1 = s.find('\t'), t2 = s.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos || s.find(':') > t1) return false;
    // The text between the two tabs is the encoding: "f8d3 3100 " gives 0xF8D3 and 0x3100, and
    // extraction by words skips the blank at the end.
    std::istringstream hex(s.substr(t1 + 1, t2 - t1 - 1));
    // The caller may pass the same Line again and again, so the last instruction's halfwords must
    // go. After a false result, out can hold pieces of the rejected line.
    out.halves.clear();
    std::string h;
    while (hex >> h) out.halves.push_back(static_cast<unsigned>(std::stoul(h, nullptr, 16)));
    // The mnemonic ends at the tab before the operands or, with no operands, at the newline. With
    // neither, t3 is npos and substr takes the rest of the line.
    const auto t3 = s.find_first_of("\t\n", t2 + 1);
    out.mnemonic = s.substr(t2 + 1, t3 - t2 - 1);
    // Operands run to the end of the line, with any comment and newline still in them; said() cuts
    // the comment off.
    out.operands = t3 < s.size() && s[t3] == '\t' ? s.substr(t3 + 1) : "";
    // A leading dot marks a directive such as .word, which objdump prints in the mnemonic's place
    // for data.
    if (out.mnemonic.empty() || out.mnemonic[0] == '.' || out.halves.empty() || out.halves.size() > 2) return false;
    return !(out.halves.size() == 1 && out.halves[0] > 0xFFFF);  // a data word
}

}  // namespace disassembly
