// What team mode tells a person between its steps: the team works in
// stages, each closed by an approval, and the next ask is not obvious to
// someone who has not used it before.

export const TEAM_MODE_DESCRIPTION = "Plans with you, then builds in worktrees; the project changes only when you approve the release";

export const teamPlaceholders = [
  "Describe what the team should build, and for whom…",
  "Ask the team for a brief and a design first…",
  "Ask for the team's status…",
];

export interface NextAsk {
  // Said in the conversation once the gate is approved.
  note: string;
  // The composer's placeholder meanwhile.
  placeholder: string;
}

const after: Record<string, NextAsk> = {
  design: {
    note: "Design approved. Next, ask the team for the plan and the tasks; the plan waits for your approval too.",
    placeholder: "Ask for the plan and the tasks…",
  },
  spec: {
    note: "Plan approved. Next, ask the team to build it: workers take the tasks, QA checks them, and the release waits for your approval.",
    placeholder: "Ask the team to build the approved plan…",
  },
  release: {
    note: "Release approved: its files are in the project. The team's work is done; ask for a new change to start again.",
    placeholder: "Ask for the next change…",
  },
};

// The next ask after a gate is approved; null for a gate this interface
// does not know.
export function nextAfter(gate: string): NextAsk | null {
  return Object.hasOwn(after, gate) ? after[gate] : null;
}
