// Validation findings that no field of the server form shows: the
// whole-form finding, the transport and template findings, and those of the
// environment entries. They are listed beside the form's buttons.
import type { ValidationMap } from "@/lib/command";

/// The command layer's key for a field path: every "_" dropped, and a letter
/// a to z that follows a dropped "_" upper-cased.
export function validationKey(path: string): string {
  let out = "";
  let upper = false;
  for (const ch of path) {
    if (ch === "_") {
      upper = true;
      continue;
    }
    out += upper && ch >= "a" && ch <= "z" ? ch.toUpperCase() : ch;
    upper = false;
  }
  return out;
}

export interface Finding {
  key: string;
  text: string;
}

/// The findings of `messages` whose keys are not among `fieldKeys`, each as a
/// line of text; an environment entry is named as the user typed it when one
/// of the current variables has that key.
export function formLevelFindings(
  messages: ValidationMap,
  fieldKeys: readonly string[],
  env: Record<string, string> | null | undefined,
): Finding[] {
  const findings: Finding[] = [];
  for (const [key, message] of Object.entries(messages)) {
    if (fieldKeys.includes(key)) continue;
    if (key === "_form") {
      findings.push({ key, text: message });
    } else if (key === "transport") {
      findings.push({ key, text: `Transport: ${message}` });
    } else if (key === "templateKey") {
      findings.push({ key, text: `Template: ${message}` });
    } else if (key.startsWith("env.")) {
      const wanted = key.slice(4);
      const typed = Object.keys(env ?? {}).find((name) => validationKey(name) === wanted);
      findings.push({ key, text: `Environment variable ${typed ?? wanted}: ${message}` });
    } else {
      findings.push({ key, text: `${key}: ${message}` });
    }
  }
  return findings;
}
