// docs/openapi.json against a real validator, and the answers it describes
// against its schemas: every example answer of docs/api.md, and real answers
// of the built qiro-webapi on a copy of the sample appliance for every method
// it loads. So the description cannot drift from the program.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { cpSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import SwaggerParser from "@apidevtools/swagger-parser";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const source = process.env.QIRO_SOURCE_DIR ?? path.resolve("../..");
const program = path.join(process.env.QIRO_BINARY_DIR ?? path.join(source, "build"), "bin/qiro-webapi");
const docFile = path.join(source, "docs/openapi.json");
const doc = JSON.parse(readFileSync(docFile, "utf8"));

// OpenAPI 3.1 schemas are JSON Schema 2020-12; the document's own keywords
// (example, discriminator...) are not validation keywords.
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema(doc, "openapi.json");
const validatorFor = (ref) => {
  const v = ajv.getSchema("openapi.json" + ref.replace(/^#/, "#"));
  assert.ok(v, `no schema at ${ref}`);
  return v;
};
const methodKey = (api, version, method) => `${api} ${version} ${method}`;
const methods = new Map(doc["x-qiro-methods"].map((m) => [methodKey(m.api, m.version, m.method), m]));

function assertValid(ref, value, where) {
  const validate = validatorFor(ref);
  assert.ok(validate(value), `${where} does not match ${ref}: ${ajv.errorsText(validate.errors)}\n` +
    JSON.stringify(value).slice(0, 400));
}

// The JSON answer schemas of one path's operation, as one anyOf.
function operationAnswerRef(verb, route) {
  const op = doc.paths?.[route]?.[verb.toLowerCase()];
  assert.ok(op, `openapi.json has no ${verb} ${route}`);
  return `#/paths/${route.replaceAll("~", "~0").replaceAll("/", "~1")}/${verb.toLowerCase()}` +
    `/responses/200/content/application~1json/schema`;
}

test("the document is a valid OpenAPI 3.1 description", async () => {
  const api = await SwaggerParser.validate(structuredClone(doc));
  assert.equal(api.openapi.slice(0, 4), "3.1.");
  for (const m of doc["x-qiro-methods"]) {
    validatorFor(m.params.$ref);
    validatorFor(m.answer.$ref);
  }
});

test("the host endpoints are described", () => {
  const wanted = {
    "/webapi": ["get", "post"], "/webapi/session": ["post", "get", "delete"],
    "/webapi/session/end": ["post"], "/webapi/events": ["get"], "/webapi/activity": ["get"],
    "/webapi/interface-change": ["post"], "/webapi/interface-change/keep": ["post"],
    "/webapi/interface-change/revert": ["post"],
    "/webapi/openapi.json": ["get"], "/metrics": ["get"], "/host/interfaces": ["get"],
    "/host/failed-units": ["get"],
  };
  for (const [route, verbs] of Object.entries(wanted)) {
    for (const verb of verbs) assert.ok(doc.paths[route]?.[verb], `${verb} ${route} is not described`);
  }
});

test("every example answer of docs/api.md matches its schema", () => {
  const text = readFileSync(path.join(source, "docs/api.md"), "utf8");
  let heading = "";
  let checked = 0;
  const blocks = text.split(/^```/m);
  // Odd pieces are fenced blocks; the heading in force is the last "## " before each.
  for (let i = 0; i < blocks.length; i++) {
    if (i % 2 === 0) {
      const headings = [...blocks[i].matchAll(/^## (.*)$/gm)];
      if (headings.length) heading = headings.at(-1)[1];
      continue;
    }
    if (!blocks[i].startsWith("json\n")) continue;
    // "…" marks an elision in the examples: the list goes on. A block is
    // one JSON value, or several, one a line.
    const body = blocks[i].slice(5).replace(/,\s*…/g, "");
    let values;
    try {
      values = [JSON.parse(body)];
    } catch {
      values = body.split("\n").filter((line) => line.trim()).map((line) => JSON.parse(line));
    }
    // Under a method's heading, that method's answer; under a path's, that
    // path's; under any other heading, the answer of some method.
    const m = heading.match(/^(\S+) (\d+) (\S+)/);
    const route = heading.match(/^(GET|POST|DELETE) (\/\S*)/);
    let ref = "#/components/schemas/Answer";
    if (m && methods.has(methodKey(m[1], Number(m[2]), m[3]))) {
      ref = methods.get(methodKey(m[1], Number(m[2]), m[3])).answer.$ref;
    } else if (route) {
      ref = operationAnswerRef(route[1], route[2]);
    } else {
      assert.ok(!m, `docs/api.md shows "${heading}", a method openapi.json does not describe`);
    }
    for (const value of values) assertValid(ref, value, `example under "${heading}"`);
    checked += values.length;
  }
  assert.ok(checked >= 6, `only ${checked} examples found`);
});

// Real calls, at least one for every method the program loads; errors too.
const calls = [
  ["QIRO.Core.Service", 1, "get", ['additional=["status","allow_control","port_info"]']],
  ["QIRO.Core.Service", 1, "get", ["service_id=samba", "additional=[\"status\"]"], "de"],
  ["QIRO.Core.Service", 1, "get", ["service_id=nosuch"]],
  ["QIRO.Core.Service", 1, "control", ['service=[{"service_id":"ftpd","action":"stop"}]']],
  ["QIRO.Core.Service", 1, "control", ['service=[{"service_id":"nosuch","action":"start"},{"service_id":"ftpd","action":"Stop"}]']],
  ["QIRO.Core.Service", 1, "control", ["service=3"]],
  ["QIRO.Core.Service", 1, "get", [`service_id=${JSON.stringify(Array(1025).fill("x"))}`]],
  ["QIRO.Core.Service.PortInfo", 1, "load", []],
  ["QIRO.Core.Service.PortInfo", 1, "load", ['target=["port_forward","traffic_control"]']],
  ["QIRO.Core.Service.PortInfo", 1, "load", ['target="all"']],
  ["QIRO.Core.Service.Conf", 1, "get", []],
  ["QIRO.Core.Service.Conf", 1, "set", ["service_fw_target_interface=all"]],
  ["QIRO.Core.Service.Conf", 1, "set", ["service_fw_target_interface=nonexistent0"]],
  ["QIRO.Core.Service.Log", 1, "get", ["service_id=rsyncd", "lines=5"]],
  ["QIRO.Core.Service.Log", 1, "get", ["service_id=nosuch"]],
  ["QIRO.Core.Service.Log", 1, "list", []],
  ["QIRO.Core.Service.StartSetting", 1, "set", ["service_id=ftpd", "start_at_boot=false"]],
  ["QIRO.Core.Service.StartSetting", 1, "set", ["service_id=ftpd", "start_at_boot=1"]],
  ["QIRO.Core.Service.StartSetting", 1, "set", ["service_id=nosuch", "start_at_boot=true"]],
  ["QIRO.Core.Service.StartSetting", 1, "set", ["service_id=ntpd-server", "start_at_boot=true"]],
];

test("real answers of the sample appliance match their method's schema", () => {
  const loaded = execFileSync(program, ["list"], { encoding: "utf8" }).trim().split("\n");
  const root = mkdtempSync(path.join(tmpdir(), "qiro-openapi-"));
  try {
    cpSync(path.join(source, "examples/appliance"), root, { recursive: true });
    for (const line of loaded) {
      const [api, version, method] = line.split(" ");
      assert.ok(methods.has(methodKey(api, Number(version), method)), `${line} is not in x-qiro-methods`);
      assert.ok(calls.some((c) => methodKey(c[0], c[1], c[2]) === line), `no real call of ${line} here`);
    }
    const outcomes = new Set();
    for (const [api, version, method, params, lang] of calls) {
      const key = methodKey(api, version, method);
      if (!loaded.includes(key)) continue;  // a module of another build
      const args = ["call", "--root", root, ...(lang ? ["--lang", lang] : []), api, String(version), method, ...params];
      const run = spawnSync(program, args, { encoding: "utf8" });
      const answer = JSON.parse(run.stdout);
      // The exit status is the one the document gives the answer's code.
      const variants = doc.components.schemas[methods.get(key).answer.$ref.split("/").at(-1)]
        .oneOf[1].properties.error.oneOf;
      const variant = answer.success ? null : variants.find((v) => v.properties?.code?.const === answer.error.code);
      const wanted = answer.success ? 0 : variant?.["x-qiro-exit-status"];
      assert.ok(wanted === undefined ? run.status !== 0 : run.status === wanted,
                `${args.join(" ")}: exit ${run.status}, not ${wanted}\n${run.stderr}`);
      outcomes.add(answer.success ? "success" : answer.error.code < 1000 ? "host" : "module");
      assertValid(methods.get(key).answer.$ref, answer, `the answer of ${args.slice(3).join(" ")}`);
    }
    assert.deepEqual([...outcomes].sort(), ["module", "success"]);
    // A host error matches every method's answer schema.
    const unknown = spawnSync(program, ["call", "--root", root, "QIRO.Core.Service", "1", "nosuch"], { encoding: "utf8" });
    assertValid(methods.get("QIRO.Core.Service 1 get").answer.$ref, JSON.parse(unknown.stdout), "a 404 answer");
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test("the schemas refuse answers that drift", () => {
  const cases = [
    ["QIRO.Core.Service 1 get", { success: true, data: { service: [{ service_id: "x", extra: 1 }] } }],
    ["QIRO.Core.Service 1 get", { success: true, data: { service: [{ service_id: "x", additional: { status: "up" } }] } }],
    ["QIRO.Core.Service 1 control", { success: false, error: { code: 2505, detail: { begin: ["x"] } } }],
    ["QIRO.Core.Service.PortInfo 1 load", { success: true, data: { port_info: [{ port_id: "p" }] } }],
    ["QIRO.Core.Service.Conf 1 set", { success: false, error: { code: 2599, detail: null } }],
    ["QIRO.Core.Service.Conf 1 get", { success: true }],
  ];
  for (const [key, answer] of cases) {
    const validate = validatorFor(methods.get(key).answer.$ref);
    assert.equal(validate(answer), false, `${key} accepted ${JSON.stringify(answer)}`);
  }
});

// The server on a copy of the sample: the port from its first line, the
// token from the token file it makes.
async function startServer(root) {
  const server = spawn(program, ["serve", "--root", root, "--listen", "127.0.0.1:0"],
                       { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  server.stdout.setEncoding("utf8");
  const port = await new Promise((resolve, reject) => {
    server.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) resolve(Number(m[1]));
    });
    server.on("exit", (code) => reject(new Error(`the server exited (${code}): ${out}`)));
  });
  const token = readFileSync(path.join(root, "etc/webapi.token"), "utf8").trim();
  return { server, base: `http://127.0.0.1:${port}`, token };
}

test("the server hands out this document and answers the JSON and batch forms by it", async () => {
  const root = mkdtempSync(path.join(tmpdir(), "qiro-openapi-http-"));
  cpSync(path.join(source, "examples/appliance"), root, { recursive: true });
  const { server, base, token } = await startServer(root);
  try {
    const auth = { Authorization: `Bearer ${token}` };
    const served = await fetch(`${base}/webapi/openapi.json`, { headers: auth });
    assert.equal(served.status, 200);
    assert.match(served.headers.get("content-type"), /^application\/json/);
    assert.deepEqual(await served.json(), doc);

    const refused = await fetch(`${base}/webapi/openapi.json`);
    assert.equal(refused.status, 401);
    assertValid("#/components/schemas/HostError", await refused.json(), "the answer without a token");

    const batch = [
      { api: "QIRO.Core.Service", version: 1, method: "get", params: { service_id: ["rsyncd"] } },
      { api: "QIRO.Core.Service.Conf", version: "1", method: "get" },
      { api: "QIRO.Core.Service", version: 1, method: "nosuch" },
    ];
    const post = doc.paths["/webapi"].post;
    assertValid("#/paths/~1webapi/post/requestBody/content/application~1json/schema", batch, "the batch");
    const answered = await fetch(`${base}/webapi`, {
      method: "POST", headers: { ...auth, "Content-Type": "application/json" }, body: JSON.stringify(batch),
    });
    assert.equal(answered.status, 200);
    const answers = await answered.json();
    assert.equal(answers.length, 3);
    assertValid("#/paths/~1webapi/post/responses/200/content/application~1json/schema", answers, "the batch's answers");
    assertValid(methods.get("QIRO.Core.Service 1 get").answer.$ref, answers[0], "the batch's first answer");
    assertValid(methods.get("QIRO.Core.Service.Conf 1 get").answer.$ref, answers[1], "the batch's second answer");
    assert.equal(answers[2].error.code, 404);
    assert.ok(post.responses["413"], "413 is described");
  } finally {
    server.kill("SIGTERM");
    await once(server, "exit");
    rmSync(root, { recursive: true, force: true });
  }
});

test("the documentation's commands never work on the repository's sample root", () => {
  // Followed by a change, such a command would write into the sources.
  for (const file of ["README.md", "docs/api.md", "docs/cli.md", "packaging/qiro-webapi.1.md.in"]) {
    const text = readFileSync(path.join(source, file), "utf8");
    const roots = [...text.matchAll(/--root[ =](\S+)/g)].map((m) => m[1]);
    assert.ok(roots.length > 0 || file !== "docs/api.md", `${file} shows no command with --root`);
    for (const root of roots) assert.ok(!/examples\/appliance/.test(root), `${file}: --root ${root}`);
  }
});

test("Redocly's linter finds no problem in the document", () => {
  // Run from this folder, where its ignore file names the one exception.
  const here = path.dirname(new URL(import.meta.url).pathname);
  const run = spawnSync(path.join(here, "node_modules/.bin/redocly"),
    ["lint", "--format=json", path.relative(here, docFile)], {
      cwd: here, encoding: "utf8",
      // No usage reports and no update check: the test talks to nothing.
      env: { ...process.env, REDOCLY_TELEMETRY: "off", REDOCLY_SUPPRESS_UPDATE_NOTICE: "true" },
    });
  const report = JSON.parse(run.stdout);
  const problems = report.problems.map((p) => `${p.ruleId} at ${p.location[0].pointer}: ${p.message}`);
  assert.deepEqual(problems, []);
  assert.equal(run.status, 0, run.stderr);
});

test("a client serialising the query as the document declares is answered; unknown fields are ignored", async () => {
  const root = mkdtempSync(path.join(tmpdir(), "qiro-openapi-query-"));
  cpSync(path.join(source, "examples/appliance"), root, { recursive: true });
  const { server, base, token } = await startServer(root);
  try {
    // OpenAPI's rules for query parameters: `form` with `explode` sends an
    // object's members as fields of their own; any other parameter as name=value.
    const op = doc.paths["/webapi"].get;
    const values = {
      api: "QIRO.Core.Service", version: "1", method: "get",
      params: { service_id: '"samba"', additional: '["status"]', frobnicate: "[1" },
    };
    const query = new URLSearchParams();
    for (const p of op.parameters.filter((p) => p.in === "query" && p.name in values)) {
      const value = values[p.name];
      if (typeof value === "object") {
        assert.equal(p.style ?? "form", "form");
        assert.equal(p.explode ?? true, true);
        for (const [k, v] of Object.entries(value)) query.append(k, v);
      } else {
        query.append(p.name, value);
      }
    }
    const answered = await fetch(`${base}/webapi?${query}`, { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(answered.status, 200);
    const answer = await answered.json();
    assertValid(methods.get("QIRO.Core.Service 1 get").answer.$ref, answer, "the answer");
    assert.deepEqual(answer.data.service.map((s) => [s.service_id, s.additional.status]), [["samba", "enable"]]);
    // What a client must do otherwise is said where a generator reads it.
    const params = op.parameters.find((p) => p.name === "params");
    assert.match(params.description, /style: form.*explode: true/s);
    assert.match(params.description, /ignore/);
  } finally {
    server.kill("SIGTERM");
    await once(server, "exit");
    rmSync(root, { recursive: true, force: true });
  }
});
