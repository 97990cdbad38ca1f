// The panel's search box: keyword and semantic search 150 ms after the last change, the replies
// of an older query dropped, a blank query emptying the results at once.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api, type SearchHit, type SemanticHit } from '../../api';

export const SEARCH_DELAY_MS = 150;
export const KEYWORD_LIMIT = 10;
export const SEMANTIC_LIMIT = 5;
export const SEMANTIC_MIN_SCORE = 0.35;

// The semantic hits worth showing beside the keyword ones, in their returned order.
export function similarHits(semantic: readonly SemanticHit[], keyword: readonly SearchHit[]): SemanticHit[] {
  const shown = new Set(keyword.map((hit) => hit.id));
  return semantic.filter((hit) => hit.score > SEMANTIC_MIN_SCORE && !shown.has(hit.id));
}

export function useNoteSearch() {
  const [query, setQueryText] = useState('');
  const [keyword, setKeyword] = useState<SearchHit[]>([]);
  const [semantic, setSemantic] = useState<SemanticHit[]>([]);
  const current = useRef('');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const setQuery = useCallback((text: string) => {
    setQueryText(text);
    current.current = text;
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    if (text.trim() === '') {
      setKeyword([]);
      setSemantic([]);
      return;
    }
    timer.current = setTimeout(() => {
      timer.current = null;
      const words = api.noteSearch(text, KEYWORD_LIMIT).catch((): SearchHit[] => []);
      const meaning = api.noteSemanticSearch(text, SEMANTIC_LIMIT).catch((): SemanticHit[] => []);
      void Promise.all([words, meaning]).then(([k, s]) => {
        if (current.current !== text) return;
        const hits = Array.isArray(k) ? k : [];
        setKeyword(hits);
        setSemantic(similarHits(Array.isArray(s) ? s : [], hits));
      });
    }, SEARCH_DELAY_MS);
  }, []);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  return { query, setQuery, keyword, semantic };
}
