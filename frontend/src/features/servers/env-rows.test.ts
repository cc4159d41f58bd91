import { describe, expect, it } from "vitest";
import { templateEnv } from "./discovered";
import { envFromRows, rowsFromEnv } from "./env-rows";
import { formLevelFindings, validationKey } from "./form-findings";

const rows = (...pairs: [string, string][]) => pairs.map(([name, value], row) => ({ row, name, value }));

describe("the environment the editor's rows make", () => {
  it.each([
    ["no rows", rows(), undefined],
    ["only blank names", rows(["", "a"], ["   ", "b"]), undefined],
    ["blank rows dropped", rows(["API_KEY", "k"], [" ", "x"]), { API_KEY: "k" }],
    ["the later of two equal names wins", rows(["A", "1"], ["B", "2"], ["A", "3"]), { B: "2", A: "3" }],
    ["names kept untrimmed", rows([" A ", "1"]), { " A ": "1" }],
    ["empty values kept", rows(["A", ""]), { A: "" }],
  ])("%s", (_case, input, env) => {
    const result = envFromRows(input);
    expect(result).toEqual(env);
    if (result) expect(Object.keys(result)).toEqual(Object.keys(env ?? {}));
  });

  it("numbers rows from an environment in member order and ignores what is no object", () => {
    expect(rowsFromEnv({ A: "1", B: "2" })).toEqual([
      { row: 0, name: "A", value: "1" },
      { row: 1, name: "B", value: "2" },
    ]);
    expect(rowsFromEnv(null)).toEqual([]);
    expect(rowsFromEnv(["A"])).toEqual([]);
  });
});

describe("a template's environment text", () => {
  it.each([
    ["absent", null, undefined],
    ["empty", "", undefined],
    ["not JSON", "API_KEY=1", undefined],
    ["an array", '["A"]', undefined],
    ["null", "null", undefined],
    ["a number", "3", undefined],
    ["a text", '"A"', undefined],
    ["an object with a number member", '{"A":"1","B":"2","PORT":8080}', { A: "1", B: "2" }],
  ])("%s", (_case, text, env) => {
    expect(templateEnv(text)).toEqual(env);
  });
});

describe("findings that no field shows", () => {
  it.each([
    ["client_id", "clientId"],
    ["env.MY_VAR", "env.MYVAR"],
    ["env.MY_VAR2", "env.MYVAR2"],
    ["a_b_c", "aBC"],
    ["x__y", "xY"],
    ["env.API_KEY", "env.APIKEY"],
  ])("the key of %s is %s", (path, key) => {
    expect(validationKey(path)).toBe(key);
  });

  it("lists the whole-form, transport, template and environment findings, naming variables as typed", () => {
    const findings = formLevelFindings(
      {
        name: "length is lower than 2",
        url: "Invalid URL format",
        _form: "At least one capability (tool, prompt, resource, template) must be discovered before saving.",
        transport: "Invalid transport type specified",
        "env.MYVAR2": "Environment variable names must be in all caps",
        "env.GONE": "Environment variable values cannot be empty",
        templateKey: "Unknown",
      },
      ["name", "description", "url", "discovered"],
      { MY_VAR2: "x" },
    );
    expect(findings.map((finding) => finding.text)).toEqual([
      "At least one capability (tool, prompt, resource, template) must be discovered before saving.",
      "Transport: Invalid transport type specified",
      "Environment variable MY_VAR2: Environment variable names must be in all caps",
      "Environment variable GONE: Environment variable values cannot be empty",
      "Template: Unknown",
    ]);
  });
});
