// Drives `noverra mcp` with the official MCP TypeScript SDK client, which checks
// every message against the protocol's schemas: handshake, tool list, each tool.
// Usage: node client.mjs <path to noverra> <scratch folder>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [bin, scratch] = process.argv.slice(2);
if (!bin || !scratch) {
  console.error("usage: node client.mjs <noverra> <scratch folder>");
  process.exit(2);
}

fs.rmSync(scratch, { recursive: true, force: true });
const home = path.join(scratch, "home");
const data = path.join(scratch, "data");
const project = path.join(scratch, "work", "app");
fs.mkdirSync(path.join(home, ".claude"), { recursive: true });
fs.mkdirSync(path.join(project, ".git"), { recursive: true });

const env = {
  PATH: process.env.PATH ?? "/usr/bin:/bin",
  HOME: home,
  NOVERRA_HOME: data,
  CLAUDE_CONFIG_DIR: path.join(home, ".claude"),
  CLAUDE_PROJECT_DIR: project,
};
for (const k of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) if (process.env[k]) env[k] = process.env[k];

const transport = new StdioClientTransport({ command: bin, args: ["mcp"], cwd: project, env, stderr: "pipe" });
let stderr = "";
transport.stderr?.on("data", (chunk) => (stderr += chunk));
const client = new Client({ name: "noverra-sdk-test", version: "1.0.0" });

const text = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
};
const call = async (name, args) => {
  const result = await client.callTool({ name, arguments: args });
  assert.notEqual(result.isError, true, `${name} failed: ${JSON.stringify(result)}`);
  return text(result);
};

try {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "noverra", version: "0.6.10" });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions(), /^Noverra is the user's persistent memory/);
  await client.ping();

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ["mnem_search", "mnem_get", "mnem_save", "mnem_update", "mnem_forget", "mnem_projects",
     "mnem_chats_pending", "mnem_chat_read", "mnem_set_topics"],
  );

  // A past chat with its transcript, as the hooks and the import record it.
  const transcript = path.join(home, ".claude", "projects", "-work-app", "chat-sdk-1.jsonl");
  fs.mkdirSync(path.dirname(transcript), { recursive: true });
  fs.writeFileSync(
    transcript,
    [
      { type: "user", message: { role: "user", content: "hello" } },
      { type: "assistant", message: { role: "assistant", content: [{ type: "text", text: "hi" }] } },
    ].map((l) => JSON.stringify(l)).join("\n") + "\n",
  );
  execFileSync("sqlite3", [
    path.join(data, "mnem.db"),
    "INSERT INTO sessions (id, project_id, started_at, title, transcript_path) " +
      `SELECT 'chat-sdk-1', id, '2025-01-01T00:00:00Z', 'First steps', '${transcript.replaceAll("'", "''")}' ` +
      `FROM projects WHERE name = 'app'`,
  ]);

  assert.equal(await call("mnem_set_topics", { topics: ["Node"] }), "Topics of app: node");

  const saved = await call("mnem_save", {
    name: "Fetch timeout",
    description: "Use AbortSignal.timeout for fetch calls",
    body: "fetch has no timeout of its own.",
    type: "reference",
    scope: "topic",
    topic: "node",
    asked: true,
  });
  const id = /^Saved (m[0-9a-f]{8}) as topic:node, accepted because the user asked for it/.exec(saved)?.[1];
  assert.ok(id, saved);

  const found = await call("mnem_search", { query: "fetch timeout", limit: 5 });
  assert.match(found, new RegExp(`^1 result\\(s\\):\\n- Fetch timeout \\(${id}\\) \\[reference, topic:node\\]: `));

  const full = await call("mnem_get", { id });
  assert.match(full, /^# Fetch timeout\nid: m[0-9a-f]{8} \| type: reference \| scope: topic:node \| .* used 1 times\n/);

  assert.equal(
    await call("mnem_update", { id, body: "fetch has no timeout; use AbortSignal.timeout(ms)." }),
    `Updated ${id} (topic:node). The previous text was kept as a version.`,
  );

  assert.match(await call("mnem_projects", {}), /^- app \(current\): 1 memories, topics: node, last session \d{4}-\d\d-\d\d — /);

  assert.equal(
    await call("mnem_chats_pending", { limit: 10 }),
    "1 chat(s) without ideas; showing 1:\n- chat-sdk-1 | First steps | project app | last active 2025-01-01 | 0 KB\n",
  );

  assert.equal(
    await call("mnem_chat_read", { chat: "chat-sdk-1" }),
    "Chat chat-sdk-1 — page 1 of 1\n\nUSER: hello\n\nCLAUDE: hi\n\n",
  );

  assert.equal(
    await call("mnem_forget", { id, reason: "test over" }),
    `Archived ${id} (Fetch timeout). The user can restore it from the dashboard.`,
  );

  // A refusal is an ordinary result marked as an error.
  const refused = await client.callTool({ name: "mnem_get", arguments: { id: "m00000000" } });
  assert.equal(refused.isError, true);
  assert.equal(text(refused), "Error: No memory with id m00000000. Use mnem_search to find ids.");

  await client.close();
  assert.equal(stderr, "");
  console.log("mcp sdk client: all checks passed");
} catch (e) {
  console.error(e);
  if (stderr) console.error("server stderr:\n" + stderr);
  await client.close().catch(() => {});
  process.exit(1);
}
