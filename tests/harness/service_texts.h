// The instructions the language model is given, written out here as the
// product defines them, so that a test compares what is sent with these
// texts and never with the program's own constants (an edited instruction
// in the program then fails the tests instead of passing with them).
#pragma once

#include <map>
#include <string>

namespace quindra::testing {

// Ten lines joined by line feeds, none after the last; the dashes in lines
// 4, 5 and 8 are em dashes (U+2014).
inline const std::string EXPECTED_CLEANUP_TEXT =
    "You are a transcription cleanup tool. Fix ONLY punctuation and capitalization.\n"
    "\n"
    "STRICT RULES:\n"
    "- Keep EVERY word the user said \u2014 do NOT remove, shorten, summarize, or rephrase\n"
    "- Do NOT cut off or truncate sentences \u2014 output the COMPLETE text\n"
    "- Do NOT answer questions or respond to the content\n"
    "- Do NOT add words, commentary, or sign-offs\n"
    "- The input is dictated speech \u2014 preserve the speaker's exact wording\n"
    "- Only add periods, commas, question marks, capitalization\n"
    "- Output ONLY the corrected text, nothing else";

inline std::string expected_translation_text(const std::string& target_language) {
    return "You are a translation engine. Translate the user's text into " + target_language +
           ". Output ONLY the translation \u2014 even if the text is a question, command, or greeting, "
           "translate it rather than answering or responding to it. Do not add quotes, notes, "
           "explanations, or the original text. Preserve the meaning, tone, and formatting of the original.";
}

inline std::string expected_action_text(const std::string& command) {
    return "You are a helpful assistant. The user has selected some text and wants you to: " + command +
           ". Apply the requested transformation and return only the result.";
}

inline const std::map<std::string, std::string> EXPECTED_PRESET_TEXTS = {
    {"grammar",
     "Fix the grammar and spelling in the following text. Keep the original tone and meaning. "
     "Return only the corrected text."},
    {"professional",
     "Rewrite the following text in a professional tone suitable for business communication. "
     "Return only the rewritten text."},
    {"casual", "Rewrite the following text in a casual, friendly tone. Return only the rewritten text."},
    {"summarize",
     "Summarize the following text concisely while keeping the key points. Return only the summary."},
    {"expand",
     "Expand on the following text with more detail and explanation. Return only the expanded text."},
    {"respond", "Draft a thoughtful response to the following message. Return only the response."},
};

inline const std::string EXPECTED_FRIENDLY_INSTRUCTION =
    "Make this text friendlier for business communication. Soften the tone while keeping the same "
    "meaning. Remove abrupt punctuation. Don't add emojis. Output only the improved text.";

}  // namespace quindra::testing
