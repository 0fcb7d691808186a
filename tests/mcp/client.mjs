// The official MCP client against `vintrel mcp`: the command to start comes
// as arguments; prints one JSON line with the tool names and each call's
// answer.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, ...args] = process.argv.slice(2);
const calls = JSON.parse(process.env.MCP_CALLS || "[]");
const transport = new StdioClientTransport({ command, args, stderr: "inherit" });
const client = new Client({ name: "claude-code", version: "1.0.0" });
await client.connect(transport);
const out = { server: client.getServerVersion(), tools: [], calls: [] };
const listed = await client.listTools();
out.tools = listed.tools.map((t) => t.name);
for (const [name, args] of calls) {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  out.calls.push({ name, isError: r.isError === true, text: r.content[0].text });
}
await client.close();
console.log(JSON.stringify(out));
