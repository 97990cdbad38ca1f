// The program reaches the model server its environment names, and its data outlives a restart.
import { expect, test } from 'vitest';
import { useModelServer } from './support/model-server';
import { useProgram } from './support/program';

const models = useModelServer();
const program = useProgram(() => ({ env: { ORVIX_OLLAMA_URL: models().url } }));

test('health lists the installed models; a saved note is embedded and found by meaning after a restart', async () => {
  models().synonyms = { fruit: 'apple' };
  const health = await program().invoke('ai_health');
  expect(health.ok).toBe(true);
  expect(health.value).toMatchObject({ available: true, installed_models: models().models });

  const saved = await program().invoke('note_save', { args: { title: 'Orchard', body: 'apple harvest' } });
  expect(saved.ok).toBe(true);
  await expect
    .poll(() => models().requestsTo('/api/embeddings').length, { timeout: 10_000 })
    .toBeGreaterThan(0);

  await program().restart();
  const hits = await program().invoke('note_semantic_search', { args: { query: 'fruit harvest', limit: 5 } });
  expect(hits.ok).toBe(true);
  expect((hits.value as { title: string }[]).map((hit) => hit.title)).toEqual(['Orchard']);
});
