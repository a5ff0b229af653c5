#pragma once

// Guest code the MPEG tests share: the ring buffer's fill function and one module call.

#include <cctype>
#include <string>
#include <vector>

namespace mpeg_test {

// fill(data, count, args) copies up to count packets from args' source onward, as a game
// reading its movie file does.
inline const char *const kFillFunction = R"(
fill:
    lw $t0, 0($a2)
    lw $t1, 4($a2)
    subu $t2, $t1, $t0
    srl $t2, $t2, 11
    sltu $t3, $a1, $t2
    beqz $t3, 1f
    nop
    move $t2, $a1
1:  move $v0, $t2
    sll $t3, $t2, 11
    addu $t3, $t0, $t3
    sw $t3, 0($a2)
2:  beq $t0, $t3, 3f
    nop
    lw $t4, 0($t0)
    sw $t4, 0($a0)
    addiu $t0, $t0, 4
    b 2b
    addiu $a0, $a0, 4
3:  jr $ra
    nop
)";

// One call with its result recorded and kept in $s0: "$reg" is moved, a label's address
// loaded, anything else an immediate.
inline std::string Call(const std::string &function, const std::vector<std::string> &args) {
    static const char *const kRegs[] = {"$a0", "$a1", "$a2", "$a3", "$t0", "$t1", "$t2"};
    std::string text;
    for (size_t i = 0; i < args.size(); i++) {
        const char *op = args[i][0] == '$' ? "move" : isalpha(static_cast<unsigned char>(args[i][0])) ? "la" : "li";
        text += std::string("    ") + op + " " + kRegs[i] + ", " + args[i] + "\n";
    }
    const std::string module = function.rfind("sceMpegbase", 0) == 0 ? "sceMpegbase." : "sceMpeg.";
    return text + "    CALL(" + module + function + ")\n    move $s0, $v0\n    move $a0, $v0\n    SYS(record)\n";
}

}  // namespace mpeg_test
